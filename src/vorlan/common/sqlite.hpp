// A thin RAII layer over SQLite: connections, prepared statements with bound
// parameters only, transaction guards and scoped ATTACH. Every failure throws
// SqliteError carrying SQLite's own message.
#pragma once

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlan/common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlan::sqlite {

// A failure of SQLite (or of this layer), with SQLite's primary result code
// when SQLite reported it.
class SqliteError : public Error {
 public:
  using Error::Error;
  SqliteError(const std::string& what, int result_code, int system_errno = 0)
      : Error(what), code_(result_code), errno_(system_errno) {}
  const char* type_name() const noexcept override { return "SqliteError"; }
  // SQLite's primary result code; 0 when the failure is not SQLite's own.
  int result_code() const noexcept { return code_; }
  // The file is not a database, or its content is malformed.
  bool damaged_file() const noexcept;
  // The disk (or the database's page limit) is full; also an I/O error whose
  // cause the system reported as ENOSPC (how a write-ahead log meets it).
  bool disk_full() const noexcept;
  // Nothing could be written beside the database: a full disk, a read-only
  // file system or directory, or a companion file that cannot be made.
  bool cannot_write() const noexcept;

 private:
  int code_ = 0;
  int errno_ = 0;
};

enum class OpenMode {
  ReadWriteCreate,  // create when missing
  ReadWrite,        // must exist
  ReadOnly,         // plain path, SQLITE_OPEN_READONLY
  ReadOnlyImmutable // read-only through a percent-encoded "file:" URI with immutable=1
};

// "file:" URI of `path` with every byte outside the unreserved set and "/"
// percent-encoded, followed by `query` (e.g. "?mode=ro&immutable=1").
std::string file_uri(const std::filesystem::path& path, std::string_view query);

// A NULL column value, or a value to bind as NULL.
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string>;

class Statement;

class Connection {
 public:
  Connection() = default;
  // Opens `path` in `mode`. Throws SqliteError naming the path on failure.
  explicit Connection(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // True while a transaction is open (SQLite rolls one back by itself after
  // some failures, a full disk among them).
  bool in_transaction() const;
  void close();
  // The file of the main database; empty for an in-memory or temporary one.
  std::string filename() const;
  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters (DDL scripts, PRAGMAs).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // True when the main database (or `schema`) has a table of exactly this name.
  bool has_table(std::string_view name, std::string_view schema = "main");
  // Names of the columns of `table` (empty when it does not exist).
  std::vector<std::string> table_columns(std::string_view table, std::string_view schema = "main");
  // Installs a progress handler that aborts statements once Ctrl+C was pressed
  // (the abort surfaces as vorlan::Interrupted from step()).
  void abort_on_interrupt();

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  Statement& bind(int index, const Value& v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  bool is_prepared() const { return st_ != nullptr; }
  // Advances; true while a row is available.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  // Text or blob bytes (empty for NULL).
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int(int col) const;
  Value column_value(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN (IMMEDIATE by default) on construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// ATTACH DATABASE ? AS <alias> on construction (path bound as a parameter);
// DETACH on destruction. `alias` must be a plain identifier chosen by the code.
// `read_only` attaches through a "file:" URI with mode=ro, so the file is
// never written nor created.
class ScopedAttach {
 public:
  ScopedAttach(Connection& c, const std::filesystem::path& path, std::string alias, bool read_only = false);
  ~ScopedAttach();
  ScopedAttach(const ScopedAttach&) = delete;
  ScopedAttach& operator=(const ScopedAttach&) = delete;
  // Detaches now; throws on failure.
  void detach();

 private:
  Connection& c_;
  std::string alias_;
  bool attached_ = false;
};

// How long a statement waits for another connection's lock before failing
// with SQLITE_BUSY, on every database that runs, commands and the dashboard
// may open at the same time.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// Sets BUSY_TIMEOUT_MS on `conn`.
void wait_when_busy(Connection& conn);
// Opens `path` in `mode` with BUSY_TIMEOUT_MS set: the one way to open a
// shared database.
Connection open_shared(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);

// What is wrong with the files SQLite opens for the database at `path`: the
// first of the database and its "-wal", "-shm" and "-journal" files that
// exists but is not a regular file (a directory, a device, a FIFO, which
// SQLite would wait on), as "<file> is a FIFO, not a regular file"; none when
// each is a regular file or absent. A symbolic link counts as its target.
std::optional<std::string> database_file_problem(const std::filesystem::path& path);

// Opens the existing database at `path` for reading only, with
// BUSY_TIMEOUT_MS, and reads its schema. Also where nothing can be written
// beside it (a read-only mount, a full disk), although a database in
// write-ahead-log mode cannot then make the "-shm" file it reads through:
// when no log holds pages ("-wal" absent or empty) the file is complete, and
// is then read as it stands, as an immutable file. Throws SqliteError naming
// the file for a database_file_problem, and SQLite's error otherwise.
Connection open_for_reading(const std::filesystem::path& path);

// Quotes an identifier for SQL ("name" with doubled quotes).
std::string quote_identifier(std::string_view name);

}  // namespace vorlan::sqlite
