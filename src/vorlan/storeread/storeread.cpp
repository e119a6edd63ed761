/*
 * Resolves a project, repository and branch to the live snapshot and hands out a shared connection
 * to it. IndexConnectionCache::get_connection reads the pointer on every call, looks the version
 * up in the cache, and opens and probes the database only on a miss. Metadata comes from disk
 * either way, and trouble reading it costs only the freshness information, not the connection.
 * Each connection has its own mutex, which a lease holds and close must acquire.
 */
#include "vorlan/storeread/storeread.hpp"

#include <cerrno>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;

namespace vorlan::storeread {
namespace {

// The index run writes seven short values; a metadata file past this is no metadata.
constexpr std::size_t METADATA_LIMIT = 1024 * 1024;

// Used for error messages: "p", "r" and "main" give "p/r@main".
std::string coordinates(std::string_view project, std::string_view repo, std::string_view branch) {
  std::string s(project);
  s += '/';
  s += repo;
  s += '@';
  s += branch;
  return s;
}

// The replace handler makes dump substitute invalid UTF-8 rather than throw. The number 7 becomes
// the text "7".
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> optional_text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

// Unlike optional_text_of, this does not treat a stored null as missing: it becomes the text
// "null", and the fallback serves only an absent key.
std::string required_text_of(const Json& obj, const char* key, std::string_view fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string(fallback);
  return text_of(*it);
}

}  // namespace

std::string read_pointer(const fs::path& filestore_root, std::string_view project, std::string_view repo,
                         std::string_view branch) {
  const fs::path dir = index_dir(filestore_root, project, repo, branch);
  std::optional<std::string> pointer = read_pointer_file(dir);
  // ENOENT is supplied by hand because read_pointer_file reports absence as an empty optional, not
  // through errno.
  if (!pointer)
    throw IndexNotFoundError("no published index for " + coordinates(project, repo, branch),
                             std::make_exception_ptr(Error(
                                 errno_text("cannot open", dir / std::string(POINTER_FILENAME), ENOENT))));
  if (pointer->empty()) throw IndexNotFoundError("empty pointer file for " + coordinates(project, repo, branch));
  return *pointer;
}

std::optional<IndexMetadata> read_metadata(const fs::path& filestore_root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content) {
  // Runs before the pointer is examined, so bad coordinates throw even when the pointer content is
  // unusable too.
  fs::path dir = index_dir(filestore_root, project, repo, branch);
  if (!is_plain_file_name(pointer_content)) return std::nullopt;
  fs::path path = dir / metadata_file_name(pointer_content);
  std::optional<std::string> bytes;
  try {
    bytes = read_regular_file(path, METADATA_LIMIT);
  } catch (const Error&) {
    return std::nullopt;  // unreadable: freshness unknown
  }
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  Json obj = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;  // also a parse failure (discarded value)
  IndexMetadata m;
  m.project = required_text_of(obj, "project", project);
  m.repo = required_text_of(obj, "repo", repo);
  m.branch = required_text_of(obj, "branch", branch);
  m.commit_sha = optional_text_of(obj, "commit_sha");
  m.published_at = optional_text_of(obj, "published_at");
  m.generation = optional_text_of(obj, "generation");
  m.source_hash = optional_text_of(obj, "source_hash");
  return m;
}

// ---------------------------------------------------------------------------

SnapshotConnection::SnapshotConnection(fs::path path, sqlite::Connection conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

// The closed_ test and the later use happen under one continuous lock, since moving the
// unique_lock into the Lease does not release it. A close from another thread therefore cannot
// slip in between.
SnapshotConnection::Lease SnapshotConnection::lease() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) throw sqlite::SqliteError("database connection is closed: " + path_.string());
  return Lease(std::move(lock), &conn_);
}

void SnapshotConnection::close() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  conn_.close();
}

// The answer may be outdated as soon as the lock is released; only a lease guarantees that the
// connection stays open.
bool SnapshotConnection::is_closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// The cache is constructed before the body can reject max_size, so values below 1 are mapped to 0
// first. Casting -1 directly would give the largest size_t.
IndexConnectionCache::IndexConnectionCache(fs::path filestore_root, int max_size)
    : filestore_root_(std::move(filestore_root)), cache_(max_size < 1 ? 0 : static_cast<std::size_t>(max_size)) {
  if (max_size < 1) throw InvalidArgumentError("max_size must be at least 1, got " + std::to_string(max_size));
}

IndexConnectionCache::~IndexConnectionCache() = default;

ConnectionAndMetadata IndexConnectionCache::get_connection(std::string_view project, std::string_view repo,
                                                           std::string_view branch) {
  // Read once and used for the key, the snapshot and the metadata, so all three belong to the same
  // version even if the pointer flips during the call.
  std::string pointer = read_pointer(filestore_root_, project, repo, branch);
  Key key{std::string(project), std::string(repo), std::string(branch), pointer};
  if (std::optional<ConnectionHandle> hit = cache_.get(key))
    return {*hit, read_metadata(filestore_root_, project, repo, branch, pointer)};

  fs::path dir = index_dir(filestore_root_, project, repo, branch);
  std::error_code ec;
  // The name test comes first, so content such as "../x" is never looked up on disk. An error from
  // exists also counts as missing.
  if (!is_plain_file_name(pointer) || !fs::exists(dir / pointer, ec))
    throw IndexNotFoundError("pointer for " + coordinates(project, repo, branch) + " references missing file " +
                             pointer);
  fs::path snapshot = dir / pointer;
  // SQLite would wait for good opening a FIFO; a snapshot is a regular file.
  if (std::optional<std::string> problem = not_a_regular_file(snapshot)) throw sqlite::SqliteError(*problem);
  // Immutable mode makes SQLite skip locking and change detection, which is sound only while
  // snapshot files are never rewritten.
  sqlite::Connection raw(snapshot, sqlite::OpenMode::ReadOnlyImmutable);
  // SQLite opens lazily; read the schema now so that a path that is no database
  // fails here, before anything is cached.
  raw.prepare("SELECT count(*) FROM sqlite_master").step();
  // The probing statement was a temporary and is already destroyed, so none refers to raw when it
  // is moved.
  auto conn = std::make_shared<SnapshotConnection>(snapshot, std::move(raw));

  // A concurrent miss may have stored its own connection first: it is replaced,
  // and its holder keeps it. Evicted connections are closed outside the cache's
  // lock: closing waits for running leases, which must never hold up lookups.
  for (const ConnectionHandle& c : cache_.put(key, conn)) c->close();
  return {conn, read_metadata(filestore_root_, project, repo, branch, pointer)};
}

void IndexConnectionCache::close_all() {
  // The entries leave the cache before the first close, which may wait for a lease; lookups
  // starting meanwhile miss and open anew.
  for (const ConnectionHandle& c : cache_.take_all()) c->close();
}

std::size_t IndexConnectionCache::size() const { return cache_.size(); }

std::unique_ptr<IndexConnectionCache> new_connection_cache(const config::Root& root) {
  return std::make_unique<IndexConnectionCache>(config::data_dir(root));
}

// The slug takes the repository's place; project and branch are the configured constants.
ConnectionAndMetadata get_connection(IndexConnectionCache& cache, std::string_view slug) {
  return cache.get_connection(config::PROJECT, slug, config::BRANCH);
}

}  // namespace vorlan::storeread
