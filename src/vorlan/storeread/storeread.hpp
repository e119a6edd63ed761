// Read side of publication: finding the live snapshot of a repository through
// its "current" pointer, reading that version's metadata, and handing out
// shared read-only connections to live snapshots through a bounded cache.
//
// The directory layout read here is layout.hpp's. Snapshots are written once
// under fresh names and never rewritten, so a version is identified by the
// pointer's content alone.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlan/common/error.hpp"
#include "vorlan/common/lru_cache.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/storeread/layout.hpp"

namespace vorlan::storeread {

inline constexpr std::string_view DEFAULT_BRANCH_MARKER = "default";

// Nothing usable is published for the requested coordinates. Callers answer it
// as "not indexed", never as an internal failure.
VORLAN_DEFINE_ERROR(IndexNotFoundError, Error);

// The metadata record of one published version. A key missing from the file
// falls back to the requested coordinate (project, repo, branch) or to none.
// A stored value that is not a JSON string is carried as its compact JSON text
// (a JSON null in one of the optional fields is none).
struct IndexMetadata {
  std::string project;
  std::string repo;
  std::string branch;
  std::optional<std::string> commit_sha;
  std::optional<std::string> published_at;  // ISO-8601 UTC text, never parsed here
  std::optional<std::string> generation;
  std::optional<std::string> source_hash;

  bool operator==(const IndexMetadata&) const = default;
};

// The trimmed content of the index directory's pointer file: the live
// snapshot's file name. Whether that file exists is not tested.
// Throws InvalidArgumentError when project, repo or branch is not a single path
// component (empty, ".", "..", or holding "/" or NUL), before touching the file
// system; IndexNotFoundError "no published index for <p>/<r>@<b>" (cause
// attached) when the pointer file or a directory on its path is missing, and
// "empty pointer file for <p>/<r>@<b>" when it holds only white space. Any other
// failure (a pointer that is not a regular file or is longer than any file
// name, an unreadable file, bytes that are not UTF-8) reaches the caller as
// is; a FIFO in its place is refused, never waited on.
std::string read_pointer(const std::filesystem::path& filestore_root, std::string_view project, std::string_view repo,
                         std::string_view branch);

// The metadata of the version that `pointer_content` names, or none when the
// content is not a plain file name, or the metadata file is missing,
// unreadable, not UTF-8, not JSON or not a JSON object. Throws
// InvalidArgumentError for bad coordinates like read_pointer.
std::optional<IndexMetadata> read_metadata(const std::filesystem::path& filestore_root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content);

// One open read-only connection to a snapshot file, shared by the cache and
// every caller that received it. Use goes through a lease that holds the
// connection's own lock, so several threads may share it; once the cache has
// closed it (eviction, close_all), a new lease fails with sqlite::SqliteError
// instead of touching a freed handle. The database is closed at the latest when
// the last holder lets the object go.
class SnapshotConnection {
 public:
  // Exclusive use of the connection while it lives. Statements prepared
  // through it must not outlive it. Do not call into the cache while holding
  // one: closing waits for running leases to end.
  class Lease {
   public:
    sqlite::Connection& operator*() const noexcept { return *conn_; }
    sqlite::Connection* operator->() const noexcept { return conn_; }

   private:
    friend class SnapshotConnection;
    Lease(std::unique_lock<std::mutex> lock, sqlite::Connection* conn) : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    sqlite::Connection* conn_;
  };

  SnapshotConnection(std::filesystem::path path, sqlite::Connection conn);
  SnapshotConnection(const SnapshotConnection&) = delete;
  SnapshotConnection& operator=(const SnapshotConnection&) = delete;

  // Waits while another thread holds a lease. Throws sqlite::SqliteError
  // "database connection is closed: <path>" once closed.
  Lease lease();
  // Runs fn(sqlite::Connection&) under a lease and returns its result.
  template <class F>
  decltype(auto) with(F&& fn) {
    Lease l = lease();
    return std::forward<F>(fn)(*l);
  }
  // Closes the database after any running lease ends. Idempotent.
  void close() noexcept;
  bool is_closed() const;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  sqlite::Connection conn_;
  bool closed_ = false;
};

using ConnectionHandle = std::shared_ptr<SnapshotConnection>;

struct ConnectionAndMetadata {
  ConnectionHandle connection;
  std::optional<IndexMetadata> metadata;  // none: freshness unknown
};

// A bounded cache (least recently used evicted first) of read-only connections
// to live snapshots, keyed by project, repo, branch and pointer content. Safe
// for concurrent use. A new publication changes the pointer and so the key; the
// old version's entry simply ages out.
class IndexConnectionCache {
 public:
  // Opens nothing. Throws InvalidArgumentError when max_size < 1.
  explicit IndexConnectionCache(std::filesystem::path filestore_root, int max_size = 64);
  ~IndexConnectionCache();
  IndexConnectionCache(const IndexConnectionCache&) = delete;
  IndexConnectionCache& operator=(const IndexConnectionCache&) = delete;

  // The connection to the live snapshot and its metadata (read anew each
  // call). Throws what read_pointer throws, and IndexNotFoundError "pointer for
  // <p>/<r>@<b> references missing file <pointer content>" when the pointer is
  // not a plain file name or names nothing that exists; a snapshot that
  // cannot be opened gives the database's error, and one that is not a
  // regular file (a FIFO, never waited on) a sqlite::SqliteError naming it.
  // Nothing is cached on failure.
  ConnectionAndMetadata get_connection(std::string_view project, std::string_view repo, std::string_view branch);

  // Closes every cached connection and empties the cache; it stays usable.
  // Callers still holding a connection get an error on their next lease.
  void close_all();

  // Entries currently cached.
  std::size_t size() const;

 private:
  using Key = std::array<std::string, 4>;

  const std::filesystem::path filestore_root_;
  LruCache<Key, ConnectionHandle> cache_;
};

// A fresh cache of read-only connections to the live published snapshots of
// config::data_dir(root), bounded like the default. Opens nothing. The caller
// owns it and ends its use with close_all(), which closes every connection it
// handed out.
std::unique_ptr<IndexConnectionCache> new_connection_cache(const config::Root& root = std::nullopt);

// The connection to the snapshot that "current" in the slug's index directory
// names (under the cache's data directory), with that version's metadata (none
// when unreadable). The connection belongs to the cache. Throws
// IndexNotFoundError when nothing usable is published, InvalidArgumentError
// for a slug that is not one path component, and the database's error for a
// snapshot that cannot be opened.
ConnectionAndMetadata get_connection(IndexConnectionCache& cache, std::string_view slug);

}  // namespace vorlan::storeread
