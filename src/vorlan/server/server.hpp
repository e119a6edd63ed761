// The MCP server module, as far as the dashboard needs it: the spawn of
// detached index children and their job fields, and the index-status service
// that reads a repository's published index against its HEAD.
//
// One Server exists per process (server()); it remembers the children it
// spawned so that job state can reap them. Every operation may be called from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlan/common/json.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/storeread/storeread.hpp"

namespace vorlan::server {

namespace fs = std::filesystem;

// How a published index relates to its repository's HEAD.
enum class Freshness {
  Fresh,       // published at the commit HEAD names
  Stale,       // HEAD has moved on
  Unknown,     // published, but its metadata or HEAD could not be read
  NotIndexed,  // nothing published
};
// "fresh", "stale", "unknown", "not-indexed"
std::string_view freshness_text(Freshness f);

// The status record of one repository's published index.
struct IndexStatus {
  std::optional<std::string> commit;      // the published commit
  Freshness freshness = Freshness::NotIndexed;
  std::optional<bool> stale;              // none when freshness is unknown or nothing is published
  std::optional<std::string> generation;  // the published generation
  bool operator==(const IndexStatus&) const = default;
};

// Reads published indexes of the default data directory.
class IndexStatusService {
 public:
  // (indexed, record) for `slug`, whose work tree is `repo_path`. Nothing
  // published: (false, not indexed). Metadata missing or unreadable: (true,
  // unknown). Otherwise fresh or stale against the HEAD of `repo_path`
  // (unknown when HEAD cannot be read). Throws InvalidArgumentError for a slug
  // that is not one path component.
  std::pair<bool, IndexStatus> get_index_status(std::string_view slug, const fs::path& repo_path) const;
};

// The Zoekt web service over the data directory's ".zoekt": started by this
// process on a free loopback port when first needed, stopped when the process
// ends normally. Safe for concurrent use.
class ZoektManager {
 public:
  ZoektManager() = default;
  ~ZoektManager();
  ZoektManager(const ZoektManager&) = delete;
  ZoektManager& operator=(const ZoektManager&) = delete;

  // "http://127.0.0.1:<port>" of the service this manager started for the
  // current data directory when it still answers a probe; none otherwise.
  // Never starts anything.
  std::optional<std::string> base_url_if_running();
  // The base URL of a running service, starting `zoekt-webserver -index
  // <data>/.zoekt -listen 127.0.0.1:<port> -rpc` (the JSON API search_zoekt
  // speaks; output to the data directory's
  // logs/zoekt-webserver.log) and waiting up to 10 s for it to answer when none
  // runs. Throws vorlan::Error naming the reason when it cannot be started or
  // never answers (the started program is then stopped again).
  std::string ensure_running();
  // Stops the service this manager started, if it runs.
  void stop();

 private:
  void stop_locked();

  std::mutex mu_;
  std::optional<std::int64_t> pid_;
  int port_ = 0;
  fs::path index_dir_;
};

// A tool argument of the wrong type or outside its range, or a path that
// could lead outside the repository: the caller's mistake, not the tool's.
VORLAN_DEFINE_ERROR(ToolArgumentError, InvalidArgumentError);

// One parameter of a tool function, in declaration order.
struct ToolParam {
  std::string name;
  std::string type;                    // the declared type as written ("int", "Optional[bool]")
  std::optional<Json> default_value;   // none: required
};

// One of the ten tool functions the MCP server offers (and the dashboard's
// tool console shows): its function name, documentation, parameters, and the
// call with named arguments. A call returns a JSON value or throws an error
// whose text is meant for the operator.
struct Tool {
  std::string function;
  std::string doc;
  std::vector<ToolParam> params;
  std::function<Json(const Json& args)> call;
};

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const IndexStatusService& service() const { return service_; }
  ZoektManager& zoekt() { return zoekt_; }

  // Starts `vorlan index <absolute path>` for the repository at `path` as a
  // detached child (a session of its own, input from /dev/null, output to the
  // slug's index log, no inherited descriptor) after writing the slug's launch
  // record, and returns at once:
  //  - {"error": text} when the path is not a git work tree or no usable slug
  //    can be resolved for it;
  //  - {"alreadyRunning": true, "slug", "state", "pid", "log"} when an index
  //    job of the slug is running or starting;
  //  - otherwise {"started": true, "slug", "pid", "log", "semantic", "scip"}.
  // `scip` none keeps the persisted choice. Other failures (the registry, the
  // launch record, starting the program) throw.
  Json spawn_index(const std::string& path, bool semantic, std::optional<bool> scip);

  // {"indexing": null} or {"indexing": {"state", "pid", "exitCode", "log"}}:
  // the slug's job state, with the child this process spawned for it (reaped
  // here once it ended) and the registry row's status and time.
  Json indexing_fields(std::string_view slug, bool indexed);
  // As above for a caller that holds the slug's registry row already: its
  // status and last-indexed time as stored (none: the slug has no row).
  Json indexing_fields(std::string_view slug, bool indexed,
                       const std::optional<std::pair<std::string, std::string>>& status_and_time);

  // The getIndexStatus tool: what is published for `repo` and what it can
  // answer. {"repo", "indexed", "commit", "freshness", "stale", "generation",
  // "publishedAt", "capabilities", "indexing"}; "capabilities" holds the live
  // snapshot's facts ({"scipState", "outlines", "definitions", "references",
  // "calls", "types", "syntax"}) and is null when nothing is published. The
  // work tree is `repo_path`, else the registered path; an unregistered repo
  // without a path throws InvalidArgumentError.
  Json get_index_status(std::string_view repo, const std::optional<std::string>& repo_path = std::nullopt);

  // A shared read-only connection to the slug's live published snapshot, or
  // null when nothing is published. Connections come from one cache of this
  // server (bounded, least recently used first), so a new publication is
  // picked up at the next call. Throws InvalidArgumentError for a slug that is
  // not one path component and the database's error for a snapshot that
  // cannot be opened.
  storeread::ConnectionHandle scip_conn_or_none(std::string_view slug);

  // Hybrid semantic search of `slug` (semantic::semantic_search): with the
  // lexical leg when this server's Zoekt service is running (a search never
  // starts it) and the symbol leg over the live snapshot when one is
  // published. The snapshot is read through a connection of this call's own,
  // not the shared one of scip_conn_or_none(): a call that first loads the
  // embedding model may run for minutes, and must not keep other requests
  // from the repository's snapshot meanwhile. Errors as semantic_search
  // (NoSemanticIndexError for a repository without a vector table, ...).
  Json semantic_search(std::string_view slug, std::string_view query, int limit);

  // The tool function named `function` ("document_symbols", ...), or null.
  const Tool* tool(std::string_view function) const;

  // The program the index children run.
  const fs::path& index_program() const { return index_program_; }

 private:
  // Reaps every spawned child that has ended (its exit code is kept for job
  // state), so that none lingers as a zombie. Called with mu_ held.
  void reap_children();

  IndexStatusService service_;
  ZoektManager zoekt_;
  fs::path index_program_;
  std::mutex mu_;  // guards children_ and every poll of a child
  std::map<std::string, std::shared_ptr<jobs::PidChild>, std::less<>> children_;
  std::vector<Tool> tools_;
  std::mutex cache_mu_;  // guards cache_ and cache_root_
  std::unique_ptr<storeread::IndexConnectionCache> cache_;
  fs::path cache_root_;
};

// {"hits": [{"repo", "path", "lineNumber", "lineText"}], "total", "truncated"}
// of a Zoekt answer: the hits in the answer's order, the service's total match
// count, and whether it exceeds the hits listed.
Json lexical_result_json(const search::ZoektAnswer& answer);

// The process's one Server, created on first use.
Server& server();

}  // namespace vorlan::server
