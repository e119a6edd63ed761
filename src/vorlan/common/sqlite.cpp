/*
 * Wraps SQLite handles in owning objects and turns failed result codes into SqliteError, or into
 * Interrupted when a requested interrupt stopped the statement. A Connection compiles SQL into a
 * Statement, which is bound, stepped and read column by column, and must be reset before it is
 * bound again. Statements borrow the connection's handle, while the transaction and attach guards
 * keep a reference to the Connection object, so it has to outlive them. The opening helpers at the
 * end build on these, falling back to a lock-free immutable read where SQLite cannot create its
 * companion files.
 */
#include "vorlan/common/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "vorlan/common/fs.hpp"

namespace vorlan::sqlite {
namespace {

// Call this straight after the failing call: the message and system errno are read from the
// connection, and a later call on it would replace them. Without a connection the text comes from
// the result code alone.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view context = {}) {
  if (rc == SQLITE_INTERRUPT && interrupt_requested()) throw Interrupted{};
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  throw SqliteError(msg, rc, db ? sqlite3_system_errno(db) : 0);
}

// Guards names that are spliced into SQL text because SQLite cannot bind a schema name. The casts
// matter: passing a negative char to isalnum is undefined.
bool is_plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

}  // namespace

// For example "/a b?.db" becomes "file:/a%20b%3F.db": the blank is byte 0x20, giving digits 2 and
// 0. The query is appended unescaped, so its "?" and "&" keep their meaning as separators.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char ch : path.string()) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  out += query;
  return out;
}

Connection::Connection(const std::filesystem::path& path, OpenMode mode) : path_(path.string()) {
  // NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
  // same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = path_;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadOnlyImmutable:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = file_uri(path, "?mode=ro&immutable=1");
      break;
  }
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  // A failed open can still leave a handle. It is closed here because the destructor does not run
  // when a constructor throws, and the message is copied first because closing frees it. The mask
  // keeps the primary code: 526 & 0xff is 14, SQLITE_CANTOPEN.
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open database " + path_ + ": " + msg, rc & 0xff);
  }
  // SqliteError and fail() compare against primary codes for equality, so extended codes must stay
  // off.
  sqlite3_extended_result_codes(db_, 0);
}

bool SqliteError::damaged_file() const noexcept { return code_ == SQLITE_NOTADB || code_ == SQLITE_CORRUPT; }

bool SqliteError::disk_full() const noexcept {
  return code_ == SQLITE_FULL || (code_ == SQLITE_IOERR && errno_ == ENOSPC);
}

bool SqliteError::cannot_write() const noexcept {
  return disk_full() || code_ == SQLITE_CANTOPEN || code_ == SQLITE_READONLY;
}

Connection::~Connection() { close(); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

// With statements still unfinalized, sqlite3_close_v2 defers the real close until the last of them
// is finalized. Calling this again does nothing.
void Connection::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocated the error text, so it is freed on both throwing paths, after its content
    // has been copied where it is needed.
    if (rc == SQLITE_INTERRUPT && interrupt_requested()) {
      sqlite3_free(err);
      throw Interrupted{};
    }
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(msg, rc, sqlite3_system_errno(db_));
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

std::string Connection::filename() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? name : "";
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::has_table(std::string_view name, std::string_view schema) {
  if (!is_plain_identifier(schema)) throw InvalidArgumentError("bad schema name");
  auto st = prepare("SELECT 1 FROM " + std::string(schema) + ".sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

std::vector<std::string> Connection::table_columns(std::string_view table, std::string_view schema) {
  if (!is_plain_identifier(schema)) throw InvalidArgumentError("bad schema name");
  auto st = prepare("SELECT name FROM pragma_table_info(?, ?)");
  st.bind(1, table).bind(2, schema);
  std::vector<std::string> cols;
  while (st.step()) cols.push_back(st.column_text(0));
  return cols;
}

void Connection::abort_on_interrupt() {
  // The callback runs about every 1000 virtual machine steps. Returning 1 makes the statement fail
  // with SQLITE_INTERRUPT, which fail() and exec() turn into Interrupted because the request is
  // still set.
  sqlite3_progress_handler(
      db_, 1000, [](void*) -> int { return interrupt_requested() ? 1 : 0; }, nullptr);
}

// Only the first statement in the text is compiled; anything after it is ignored. Blank text
// succeeds but leaves the statement null, so is_prepared() is then false.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement& Statement::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  int rc = sqlite3_bind_text64(st_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind_blob(int i, std::string_view b) {
  int rc = sqlite3_bind_blob64(st_, i, b.data(), b.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind_null(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Statement& {
        using T = std::decay_t<decltype(x)>;
        // Null needs its own branch: passed to bind() it would convert back to a Value and recurse
        // without end.
        if constexpr (std::is_same_v<T, Null>) return bind_null(i);
        else return bind(i, x);
      },
      v);
}

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Resetting ends the failed execution, and the connection keeps the error for fail() to report.
  sqlite3_reset(st_);
  fail(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

// SQLite refuses to bind a statement that has been stepped and not reset. Clearing the bindings
// makes a parameter left out next time NULL instead of its previous value.
void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Statement::column_count() const { return sqlite3_column_count(st_); }
std::string Statement::column_name(int c) const { return sqlite3_column_name(st_, c); }
bool Statement::is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
int Statement::column_type(int c) const { return sqlite3_column_type(st_, c); }
std::int64_t Statement::column_int(int c) const { return sqlite3_column_int64(st_, c); }
double Statement::column_double(int c) const { return sqlite3_column_double(st_, c); }

std::string Statement::column_text(int c) const {
  // Asking for the blob before its size is the order SQLite requires, and the explicit length
  // preserves embedded NUL bytes. An empty blob yields a null pointer, hence the empty string.
  const void* p = sqlite3_column_blob(st_, c);
  int n = sqlite3_column_bytes(st_, c);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_text(c);
}

std::optional<std::int64_t> Statement::column_opt_int(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_int(c);
}

Value Statement::column_value(int c) const {
  switch (sqlite3_column_type(st_, c)) {
    case SQLITE_NULL: return Null{};
    case SQLITE_INTEGER: return column_int(c);
    case SQLITE_FLOAT: return column_double(c);
    // Text and blobs both come back as a string, so a blob bound again from this Value is stored
    // as text.
    default: return column_text(c);
  }
}

Transaction::Transaction(Connection& c, bool immediate) : c_(c) {
  // IMMEDIATE takes the write lock now, so contention shows up here and not at the first write. If
  // this throws, no destructor runs and no ROLLBACK is sent.
  c_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      // ROLLBACK fails if SQLite has already rolled back by itself; an exception leaving a
      // destructor would end the program.
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  c_.exec("COMMIT");
  // Set only after COMMIT succeeds, so a failed commit is still rolled back on destruction.
  done_ = true;
}

ScopedAttach::ScopedAttach(Connection& c, const std::filesystem::path& path, std::string alias, bool read_only)
    : c_(c), alias_(std::move(alias)) {
  if (!is_plain_identifier(alias_)) throw InvalidArgumentError("bad attach alias: " + alias_);
  auto st = c_.prepare("ATTACH DATABASE ? AS " + alias_);
  st.bind(1, read_only ? file_uri(path, "?mode=ro") : path.string());
  st.run();
  attached_ = true;
  // Without URI support the name above would have created a new file.
  if (read_only && sqlite3_db_readonly(c_.handle(), alias_.c_str()) != 1) {
    // The destructor will not run after this throw, so the database is detached by hand.
    detach();
    throw SqliteError("cannot attach " + path.string() + " read-only: URI file names are not enabled");
  }
}

ScopedAttach::~ScopedAttach() {
  if (attached_) {
    try {
      detach();
    } catch (...) {
    }
  }
}

void ScopedAttach::detach() {
  if (!attached_) return;
  // Cleared first, so the destructor does not retry a DETACH that threw.
  attached_ = false;
  c_.exec("DETACH DATABASE " + alias_);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

void wait_when_busy(Connection& conn) {
  conn.exec("PRAGMA busy_timeout = " + std::to_string(BUSY_TIMEOUT_MS));
}

Connection open_shared(const std::filesystem::path& path, OpenMode mode) {
  Connection conn(path, mode);
  wait_when_busy(conn);
  return conn;
}

namespace {

constexpr const char* COMPANION_SUFFIXES[] = {"-wal", "-shm", "-journal"};

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  return std::filesystem::path(path.string() + suffix);
}

// True when no write-ahead log holds pages: the database file alone is the database.
bool log_is_empty(const std::filesystem::path& path) {
  struct stat st {};
  // Only a missing log counts as empty. Any other failure, such as denied access, leaves its
  // content unknown, so the answer is false.
  if (::stat(with_suffix(path, "-wal").c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// The temporary statement is finalized at the end of this line, so no read lock lingers.
void read_schema(Connection& conn) { conn.prepare("SELECT count(*) FROM sqlite_master").step(); }

}  // namespace

std::optional<std::string> database_file_problem(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files = {path};
  for (const char* suffix : COMPANION_SUFFIXES) files.push_back(with_suffix(path, suffix));
  for (const std::filesystem::path& file : files)
    if (std::optional<std::string> problem = not_a_regular_file(file)) return problem;
  return std::nullopt;
}

Connection open_for_reading(const std::filesystem::path& path) {
  if (std::optional<std::string> problem = database_file_problem(path)) throw SqliteError(*problem, SQLITE_CANTOPEN);
  try {
    Connection conn = open_shared(path, OpenMode::ReadOnly);
    read_schema(conn);  // SQLite opens lazily: what fails, fails here
    return conn;
  } catch (const SqliteError& e) {
    // An immutable read ignores the log, so falling back while it holds pages would silently miss
    // committed data. A missing database also passes this test, and the second open then throws.
    if (!e.cannot_write() || !log_is_empty(path)) throw;
  }
  // An immutable file is read without locks. Where nothing can be written
  // no writer can append to the log either, so the empty log stays empty and
  // no checkpoint rewrites the file under this read.
  Connection conn(path, OpenMode::ReadOnlyImmutable);
  read_schema(conn);
  return conn;
}

}  // namespace vorlan::sqlite
