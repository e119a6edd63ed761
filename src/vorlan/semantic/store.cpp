// The vector store on SQLite plus a flat vector file per table.
#include <cblas.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/semantic/store.hpp"
#include "vorlan/semantic/vector_scan.hpp"

// Keeps each vector table as a directory of two files, a SQLite database with the full rows and a
// flat float32 file for scanning, and offers replacing, reading, searching and dropping it. The
// files are joined by position alone: rowid r in the database is vector r - 1 in the flat file.
// Reads of the database pass through open_table, which checks it first; search also compares the
// generation stored in both files before it trusts positions. Writes build a scratch directory,
// swap it in by rename, and then discard the process-wide scan copy, which lives outside the store
// object.
static_assert(std::endian::native == std::endian::little, "vector files are little-endian float32");

namespace vorlan::semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TABLE_SUFFIX = ".lance";
constexpr std::string_view ROWS_FILE = "rows.sqlite";
constexpr std::string_view VECTORS_FILE = "vectors.f32";
// Marks a table's files as ours, and their layout version.
constexpr std::string_view FORMAT_TAG = "vorlan-vector-table 1";


// The order is a contract: read_row picks columns by index from 0, while write_table puts rowid in
// front and binds from 2. So chunk_id is column 0 on reading and parameter 2 on writing. A change
// here has to be made in both, and in the CREATE TABLE text.
constexpr std::string_view COLUMNS =
    "chunk_id, content_hash, file_hash, file_path, start_line, end_line, symbol_name, language, content, "
    "vector, model_name, model_revision, query_prefix, doc_prefix, content_format";

std::string vector_bytes(const Vector& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The length of the vector is not stored with it but follows from the bytes: 12 bytes give 3
// floats, 10 bytes throw. `where` serves the error message only.
Vector vector_from_bytes(const std::string& bytes, const fs::path& where) {
  if (bytes.size() % sizeof(float) != 0) throw CorruptTableError("vector of odd byte length in " + where.string());
  Vector v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// The statement must stand on a row and select exactly COLUMNS, since the fields are taken by
// index.
Row read_row(sqlite::Statement& st, const fs::path& where) {
  Row r;
  r.chunk_id = st.column_text(0);
  r.content_hash = st.column_text(1);
  r.file_hash = st.column_text(2);
  r.file_path = st.column_text(3);
  r.start_line = st.column_int(4);
  r.end_line = st.column_int(5);
  r.symbol_name = st.column_text(6);
  r.language = st.column_text(7);
  r.content = st.column_text(8);
  r.vector = vector_from_bytes(st.column_text(9), where);
  r.model_name = st.column_text(10);
  r.model_revision = st.column_text(11);
  r.query_prefix = st.column_text(12);
  r.doc_prefix = st.column_text(13);
  r.content_format = st.column_int(14);
  return r;
}

// Uses lstat, so a symlink is not a directory here even when it points to one. `exists` separates
// the two false results: true for an entry of another kind, false for no entry.
bool is_dir_no_follow(const fs::path& p, bool& exists) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory, so nothing can be at `p`. Other
    // errors throw, lest an unreadable table pass for a missing one.
    if (errno == ENOENT || errno == ENOTDIR) {
      exists = false;
      return false;
    }
    throw Error(errno_text("cannot examine", p, errno));
  }
  exists = true;
  return S_ISDIR(st.st_mode);
}

// An open table: its rows database, checked to be ours, and its generation.
struct OpenTable {
  fs::path dir;
  sqlite::Connection conn;
  std::string generation;
  // As claimed by "meta", not counted from "chunks"; search compares both numbers with the header
  // of the vector file.
  std::int64_t rows = 0;
  std::int64_t dim = 0;
};

// Opens the table at `dir`; none when there is no such entry. A directory
// that is not one of our tables whole is a CorruptTableError.
std::optional<OpenTable> open_table(const fs::path& dir) {
  bool exists = false;
  if (!is_dir_no_follow(dir, exists)) {
    if (!exists) return std::nullopt;
    throw CorruptTableError("vector table " + dir.string() + " is not a directory");
  }
  const fs::path db = dir / ROWS_FILE;
  if (!fs::is_regular_file(db)) throw CorruptTableError("vector table " + dir.string() + " has no " +
                                                        std::string(ROWS_FILE));
  OpenTable t;
  t.dir = dir;
  try {
    t.conn = sqlite::Connection(db, sqlite::OpenMode::ReadOnly);
    t.conn.abort_on_interrupt();
    auto st = t.conn.prepare("SELECT key, value FROM meta");
    std::map<std::string, std::string> meta;
    while (st.step()) meta[st.column_text(0)] = st.column_text(1);
    // operator[] yields an empty string for a missing key, so a table without a format entry fails
    // here too. A missing or non-numeric "rows" or "dim" makes stoll throw, which the last handler
    // turns into a CorruptTableError.
    if (meta["format"] != FORMAT_TAG) throw CorruptTableError("vector table " + dir.string() + " is not ours");
    t.generation = meta["generation"];
    t.rows = std::stoll(meta["rows"]);
    t.dim = std::stoll(meta["dim"]);
    if (t.conn.table_columns("chunks").size() != 15)
      throw CorruptTableError("vector table " + dir.string() + " lacks the fifteen row columns");
  } catch (const CorruptTableError&) {
    // Passed on unchanged, so that the general handler below does not wrap the message a second
    // time.
    throw;
  } catch (const std::exception& e) {
    throw CorruptTableError("cannot read vector table " + dir.string() + ": " + e.what(), std::current_exception());
  }
  return t;
}


float norm_of(const Vector& v) {
  return v.empty() ? 0.0f : cblas_snrm2(static_cast<int>(v.size()), v.data(), 1);
}

// Writes a whole table into the new directory `dir`.
void write_table(const fs::path& dir, const std::vector<Row>& rows) {
  // One id goes into both files; search compares them to know that the two belong together.
  const std::string generation = uuid4_hex();
  const std::size_t dim = rows.front().vector.size();

  {
    sqlite::Connection conn(dir / ROWS_FILE, sqlite::OpenMode::ReadWriteCreate);
    conn.abort_on_interrupt();
    // A half-written table is thrown away with its directory: no journal needed.
    conn.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=8192;");
    conn.exec(
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE chunks (chunk_id TEXT NOT NULL, content_hash TEXT NOT NULL, file_hash TEXT NOT NULL, "
        "file_path TEXT NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, "
        "symbol_name TEXT NOT NULL, language TEXT NOT NULL, content TEXT NOT NULL, vector BLOB NOT NULL, "
        "model_name TEXT NOT NULL, model_revision TEXT NOT NULL, query_prefix TEXT NOT NULL, "
        "doc_prefix TEXT NOT NULL, content_format INTEGER NOT NULL);");
    sqlite::Transaction tx(conn);
    auto meta = conn.prepare("INSERT INTO meta (key, value) VALUES (?, ?)");
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"format", std::string(FORMAT_TAG)},
             {"generation", generation},
             {"rows", std::to_string(rows.size())},
             {"dim", std::to_string(dim)}}) {
      meta.bind_all(k, v).run();
      meta.reset();
    }
    auto ins = conn.prepare("INSERT INTO chunks (rowid, " + std::string(COLUMNS) +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Rowids are set explicitly from 1 in list order, because search turns a zero-based vector
    // position into a rowid by adding 1.
    std::int64_t rowid = 0;
    for (const Row& r : rows) {
      ins.bind(1, ++rowid);
      ins.bind(2, r.chunk_id).bind(3, r.content_hash).bind(4, r.file_hash).bind(5, r.file_path);
      ins.bind(6, r.start_line).bind(7, r.end_line).bind(8, r.symbol_name).bind(9, r.language);
      ins.bind(10, r.content).bind_blob(11, vector_bytes(r.vector)).bind(12, r.model_name);
      ins.bind(13, r.model_revision).bind(14, r.query_prefix).bind(15, r.doc_prefix).bind(16, r.content_format);
      ins.run();
      ins.reset();
    }
    tx.commit();
    conn.close();
  }
  // With synchronous=OFF SQLite does not force its writes to disk, so the closed file is synced
  // here.
  fsync_file(dir / ROWS_FILE);

  VectorHeader h{};
  std::memcpy(h.magic, VECTOR_MAGIC, sizeof VECTOR_MAGIC);
  h.dim = static_cast<std::uint32_t>(dim);
  h.rows = rows.size();
  // The field is filled to its full size without a terminator; the reader builds its string from
  // that size.
  std::memcpy(h.generation, generation.data(), sizeof h.generation);
  const fs::path vpath = dir / VECTORS_FILE;
  FileDescriptor fd(::open(vpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw Error(errno_text("cannot create", vpath, errno));
  write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h), vpath);
  std::string buffer;
  // Vectors are gathered into writes of about 4 MiB. With 1024 floats a row takes 4096 bytes, so a
  // write and an interrupt check come every 1024 rows.
  buffer.reserve(1 << 22);
  for (const Row& r : rows) {
    buffer += vector_bytes(r.vector);
    if (buffer.size() >= (1u << 22)) {
      check_interrupt();
      write_all(fd.get(), buffer, vpath);
      buffer.clear();
    }
  }
  // The norms follow all the vectors, and `buffer` may still hold the last of those, so it must
  // not be cleared first. Ten rows of 4 floats make 10 * (4 + 1) * 4 = 200 bytes after the header;
  // build_scan_index rejects a file of any other size.
  for (const Row& r : rows) {
    const float n = norm_of(r.vector);
    buffer.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  write_all(fd.get(), buffer, vpath);
  if (::fsync(fd.get()) != 0) throw Error(errno_text("cannot fsync", vpath, errno));
  fd.close(vpath);
  // Makes the names of both files durable before the caller moves the directory into place.
  fsync_dir(dir);
}

// Swaps `fresh` into `target` atomically; afterwards `fresh` names the old
// table (when there was one). Returns whether there was one.
bool swap_in(const fs::path& fresh, const fs::path& target) {
  // The exchange leaves no moment at which `target` is missing, as removing the old table first
  // would.
  if (::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return true;
  // RENAME_EXCHANGE needs both paths to exist, so ENOENT is the normal answer for a first write,
  // and a plain rename does. Were `fresh` itself missing, that rename would fail and throw.
  if (errno != ENOENT) throw Error(errno_text("cannot swap in the vector table", target, errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0)
    throw Error(errno_text("cannot move the vector table into place at", target, errno));
  return false;
}

// Leftovers of a write that died: the scratch directories of this slug.
void sweep_scratch(const fs::path& db_dir, std::string_view slug) {
  const std::string prefix = std::string(slug) + std::string(TABLE_SUFFIX) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(db_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace

bool safe_table_name(std::string_view slug) {
  if (slug.empty() || slug.front() == '.') return false;
  // A slash would lead out of the store's directory, and a NUL would cut the path short in the
  // system calls.
  return slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

SemanticStore::SemanticStore(fs::path db_dir) : db_dir_(std::move(db_dir)) {}
SemanticStore::~SemanticStore() = default;
SemanticStore::SemanticStore(SemanticStore&&) noexcept = default;
SemanticStore& SemanticStore::operator=(SemanticStore&&) noexcept = default;

// Does not check the slug; the operations below test it with safe_table_name before they use the
// path.
fs::path SemanticStore::table_dir(std::string_view slug) const {
  return db_dir_ / (std::string(slug) + std::string(TABLE_SUFFIX));
}

void SemanticStore::connect() {
  if (connected_) return;
  vorlan::create_directories(db_dir_);
  // Set only after the directory was made, so a failed attempt is repeated by the next operation.
  connected_ = true;
}

std::optional<TableIdentity> SemanticStore::table_identity(std::string_view slug) {
  connect();
  if (!safe_table_name(slug)) return std::nullopt;
  std::optional<OpenTable> t = open_table(table_dir(slug));
  if (!t) return std::nullopt;
  try {
    // One row is enough, because overwrite refuses rows of mixed identity.
    auto st = t->conn.prepare(
        "SELECT model_name, model_revision, query_prefix, doc_prefix, content_format FROM chunks "
        "ORDER BY rowid LIMIT 1");
    if (!st.step()) return std::nullopt;
    return TableIdentity{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                         st.column_int(4)};
  } catch (const sqlite::SqliteError& e) {
    throw CorruptTableError("cannot read vector table " + t->dir.string() + ": " + e.what(), std::current_exception());
  }
}

RowsByPath SemanticStore::rows_by_path(std::string_view slug) {
  connect();
  RowsByPath out;
  if (!safe_table_name(slug)) return out;
  std::optional<OpenTable> t = open_table(table_dir(slug));
  if (!t) return out;
  // Maps a path to its position in `out`, not to a pointer, since growth of `out` moves its
  // elements. Rows with paths a, b, a give a:0 and b:1, and `out` holds a with rows 1 and 3, then
  // b with row 2.
  std::unordered_map<std::string, std::size_t> index;
  try {
    auto st = t->conn.prepare("SELECT " + std::string(COLUMNS) + " FROM chunks ORDER BY rowid");
    while (st.step()) {
      Row r = read_row(st, t->dir);
      auto [it, fresh] = index.try_emplace(r.file_path, out.size());
      if (fresh) out.emplace_back(r.file_path, std::vector<Row>{});
      out[it->second].second.push_back(std::move(r));
    }
  } catch (const sqlite::SqliteError& e) {
    throw CorruptTableError("cannot read vector table " + t->dir.string() + ": " + e.what(), std::current_exception());
  }
  return out;
}

void SemanticStore::overwrite(std::string_view slug, const std::vector<Row>& rows) {
  connect();
  if (!safe_table_name(slug))
    throw InvalidArgumentError("cannot name a vector table '" + std::string(slug) + "': not one safe path component");
  // write_table takes the dimension from the first row, so an empty list cannot reach it.
  if (rows.empty()) {
    drop(slug);
    return;
  }
  const TableIdentity identity = rows.front().identity();
  const std::size_t dim = rows.front().vector.size();
  if (dim == 0) throw InvalidArgumentError("cannot store an empty vector");
  for (const Row& r : rows) {
    if (r.vector.size() != dim) throw InvalidArgumentError("rows of one vector table must have vectors of one length");
    if (r.identity() != identity) throw InvalidArgumentError("rows of one vector table must carry one identity");
  }
  // Must run before this call makes its own scratch directory, whose name has the same prefix.
  sweep_scratch(db_dir_, slug);
  const fs::path target = table_dir(slug);
  // Lies beside the target because a rename works only within one file system.
  const fs::path fresh = db_dir_ / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                    uuid4_hex().substr(0, 8));
  // Removes whatever bears the scratch name on leaving: the unfinished table after a failure, the
  // old one after a swap, nothing after a first write. The error_code form keeps the destructor
  // from throwing during unwinding.
  struct Scratch {
    fs::path p;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } scratch{fresh};
  if (::mkdir(fresh.c_str(), 0755) != 0) throw Error(errno_text("cannot create directory", fresh, errno));
  write_table(fresh, rows);
  check_interrupt();
  swap_in(fresh, target);
  // Comes after the swap; forgotten earlier, the old file could be cached again by a search in
  // between.
  forget_scan_index(target / VECTORS_FILE);
  fsync_dir(db_dir_);
  // `scratch` now names the previous table (if any) and removes it.
}

std::vector<Row> SemanticStore::search(std::string_view slug, const Vector& vector, int limit) {
  connect();
  std::vector<Row> out;
  if (!safe_table_name(slug) || limit < 1) return out;
  const fs::path dir = table_dir(slug);
  const fs::path vectors_path = dir / VECTORS_FILE;
  // A writer may swap the table between opening its two files: the
  // generations then differ, and the pair is opened again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool exists = false;
    // Only a missing entry ends the search here; an entry of another kind is left to the steps
    // below, which report it.
    if (!is_dir_no_follow(dir, exists) && !exists) {
      forget_scan_index(vectors_path);
      return out;
    }
    std::shared_ptr<const ScanIndex> index;
    FileDescriptor fd(::open(vectors_path.c_str(), O_RDONLY | O_CLOEXEC));
    try {
      if (fd.get() < 0) {
        if (errno == ENOENT)
          throw CorruptTableError("vector table " + dir.string() + " has no " + std::string(VECTORS_FILE));
        throw Error(errno_text("cannot open", vectors_path, errno));
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw Error(errno_text("cannot examine", vectors_path, errno));
      // The descriptor stays open through the scan and the exact scoring, so both read the same
      // file even if the table is swapped meanwhile.
      index = scan_index(vectors_path, fd.get(), file_identity(st));
    } catch (const CorruptTableError&) {
      if (!fs::exists(dir)) return out;  // dropped meanwhile
      // Attempts 0 to 3 try again, as a swap may explain the error; the fifth passes it on.
      if (attempt < 4) continue;
      throw;
    }
    std::optional<OpenTable> t = open_table(dir);
    if (!t) return out;
    if (t->generation != index->generation) {
      // Also what a vector file rewritten in place within one tick of the
      // file clock looks like: the copy is made again.
      forget_scan_index(vectors_path);
      continue;
    }
    const std::uint64_t n = index->rows;
    const std::uint32_t dim = index->dim;
    if (static_cast<std::int64_t>(n) != t->rows || static_cast<std::int64_t>(dim) != t->dim)
      throw CorruptTableError("vector table " + dir.string() + " has vectors that do not match its rows");
    if (vector.size() != dim)
      throw InvalidArgumentError("query vector has " + std::to_string(vector.size()) + " dimensions, the table " +
                                 std::to_string(dim));
    if (n == 0) return out;
    // Both values are at least 1 here, so k lies between 1 and n, as nearest_rows needs. A limit
    // of 10 on 3 rows gives 3.
    const std::size_t k = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(limit));
    auto st = t->conn.prepare("SELECT " + std::string(COLUMNS) + " FROM chunks WHERE rowid = ?");
    // Rows are fetched one by one to keep the order of nearness, which a single query over a set
    // of rowids would not promise.
    for (std::uint64_t i : nearest_rows(*index, fd.get(), vectors_path, vector, k)) {
      st.bind(1, static_cast<std::int64_t>(i) + 1);
      if (!st.step()) throw CorruptTableError("vector table " + dir.string() + " lacks row " + std::to_string(i + 1));
      out.push_back(read_row(st, dir));
      st.reset();
    }
    return out;
  }
  throw CorruptTableError("vector table " + dir.string() + " kept changing while it was read");
}

void SemanticStore::drop(std::string_view slug) {
  connect();
  if (!safe_table_name(slug)) return;
  const fs::path target = table_dir(slug);
  bool exists = false;
  // The result is ignored on purpose: a plain file or symlink under the table's name is removed as
  // well, the link and not what it points to.
  is_dir_no_follow(target, exists);
  if (!exists) return;
  // Renamed away first, so that no reader meets a half-deleted table.
  const fs::path gone = db_dir_ / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   uuid4_hex().substr(0, 8));
  if (::rename(target.c_str(), gone.c_str()) != 0) throw Error(errno_text("cannot remove the vector table", target, errno));
  forget_scan_index(target / VECTORS_FILE);
  fs::remove_all(gone);
  fsync_dir(db_dir_);
}

}  // namespace vorlan::semantic
