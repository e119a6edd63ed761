// The tool service: what the dashboard and the tool functions ask of the
// published indexes of one data directory.
//
//   ServiceContext (data root, reporter)
//        |
//   Service ---- spawned index children and their job state
//        |------ the Zoekt web service it started (ZoektManager)
//        |------ a cache of read-only connections to live snapshots
//        '------ the ten tool functions (tools())
//
// A front end (the dashboard's serve(), a test) builds one Service and lends
// it to what serves requests; the service answers with typed results (an
// IndexReport, a SpawnOutcome, a semantic::HybridResult), and each front end
// renders them to JSON in one place. The tool functions are this module's
// own front end: JSON arguments in, the tool's JSON object out.
//
// Threads: every member function may be called from any thread at once.
// Nothing here prints; the reporter is the one way out for operator lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorlan/common/json.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/search/search.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/storeread/storeread.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::server {

// What a Service is built from.
struct ServiceContext {
  // The data directory every index, log and registry path is under.
  std::filesystem::path data_root;
  // Receives operator log lines (without their line end); none drops them.
  std::function<void(std::string_view line)> report = nullptr;
  // Starts the children the service waits for (git); none: the runner in
  // effect (process_runner()). Must outlive the service. The children it
  // leaves running (index runs, the Zoekt web service) are its own to start.
  ProcessRunner* runner = nullptr;
};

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

// Everything the getIndexStatus tool reports of one repository.
struct IndexReport {
  std::string slug;
  bool indexed = false;
  IndexStatus status;
  std::optional<std::string> published_at;
  // What the live snapshot can answer; none when nothing is published.
  std::optional<synsnap::SnapshotFacts> capabilities;
  // The slug's index job, with the child this service spawned for it.
  std::optional<jobs::JobState> indexing;
};

// The outcomes of asking for an index run.
struct SpawnRefused {
  std::string reason;  // the path is not a git work tree, or no usable slug resolves for it
};
struct SpawnAlreadyRunning {
  std::string slug;
  jobs::JobPhase state = jobs::JobPhase::RUNNING;  // RUNNING or STARTING
  std::optional<std::int64_t> pid;
  std::optional<std::string> log;
};
struct SpawnStarted {
  std::string slug;
  std::int64_t pid = 0;
  std::filesystem::path log;
  bool semantic = false;
  std::optional<bool> scip;  // none: the persisted choice
};
using SpawnOutcome = std::variant<SpawnRefused, SpawnAlreadyRunning, SpawnStarted>;

// The Zoekt web service over the data root's ".zoekt": started on a free
// loopback port when first needed, stopped when the manager is destroyed,
// and killed should this process die first, however it dies (a TetheredChild).
// Safe for concurrent use.
class ZoektManager {
 public:
  explicit ZoektManager(std::filesystem::path data_root);
  ~ZoektManager();
  ZoektManager(const ZoektManager&) = delete;
  ZoektManager& operator=(const ZoektManager&) = delete;

  // "http://127.0.0.1:<port>" of the service this manager started when its
  // process runs and it accepts a connection; none otherwise. Never starts
  // anything.
  std::optional<std::string> base_url_if_running();
  // The base URL of a running service, starting `zoekt-webserver -index
  // <data>/.zoekt -listen 127.0.0.1:<port> -rpc` (output to the data root's
  // logs/zoekt-webserver.log, or to /dev/null where that cannot be written;
  // neither it nor .zoekt need be made for a search) and waiting up to 10 s
  // for it to answer when none runs. A service busy with searches is running: only one whose process has
  // ended or that accepts no connection is replaced, so the searches in
  // flight on a live service are never cut. Throws vorlan::Error naming the
  // reason when it cannot be started or never answers (the started program is
  // then stopped again).
  std::string ensure_running();
  // Stops the service this manager started, if it runs.
  void stop();

 private:
  void stop_locked();

  const std::filesystem::path data_root_;
  std::mutex mu_;
  std::unique_ptr<TetheredChild> child_;
  int port_ = 0;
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

// One of the ten tool functions (the dashboard's tool console shows them): its
// function name, documentation, parameters, and the call with named
// arguments. A call returns the tool's JSON object or throws an error whose
// text is meant for the operator (InvalidArgumentError for arguments the
// caller got wrong).
struct Tool {
  std::string function;
  std::string doc;
  std::vector<ToolParam> params;
  std::function<Json(const Json& args)> call;
};

// Legs of a search that a front end already ran; borrowed for one call.
struct SearchLegs {
  const semantic::LexicalLeg* lexical = nullptr;
  const semantic::SymbolLeg* symbols = nullptr;
};

class Service {
 public:
  explicit Service(ServiceContext context);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ServiceContext& context() const { return context_; }
  // The runner of the context, else the one in effect.
  ProcessRunner& runner() const { return context_.runner ? *context_.runner : process_runner(); }
  ZoektManager& zoekt() { return zoekt_; }

  // (indexed, record) for `slug`, whose work tree is `repo_path`. Nothing
  // published: (false, not indexed). Metadata missing or unreadable: (true,
  // unknown). Otherwise fresh or stale against the HEAD of `repo_path`
  // (unknown when HEAD cannot be read). Throws InvalidArgumentError for a slug
  // that is not one path component.
  std::pair<bool, IndexStatus> index_status(std::string_view slug, const std::filesystem::path& repo_path) const;

  // Starts `vorlan reindex <slug>` for a repository registered at `path`,
  // else `vorlan index <absolute path>`, as a
  // detached child (a session of its own, input from /dev/null, output to the
  // slug's index log, no inherited descriptor) after writing the slug's launch
  // record, and returns at once; refused when the path is not a git work tree
  // or no usable slug resolves for it, already running when an index job of
  // the slug is running or starting. Other failures (the registry, the launch
  // record, starting the program) throw.
  SpawnOutcome spawn_index(const std::string& path, bool semantic, std::optional<bool> scip);

  // True while the index child this service spawned for `slug` runs and has
  // not yet taken the slug's build lock and recorded itself: the run is on
  // its way, though no lock says so yet.
  bool child_starting(std::string_view slug);

  // The slug's job state, with the child this service spawned for it (reaped
  // here once it ended) and the registry row's status and time.
  std::optional<jobs::JobState> job_state(std::string_view slug, bool indexed);
  // As above for a caller that holds the slug's registry row already (none:
  // the slug has no row), so the registry is not read again.
  std::optional<jobs::JobState> job_state(std::string_view slug, bool indexed,
                                          const std::optional<registry::RegisteredRepo>& row);

  // What is published for `repo` and what it can answer. The work tree is
  // `repo_path`, else the registered path; an unregistered repo without a path
  // throws InvalidArgumentError, and so does a repo that names no slug.
  IndexReport index_report(std::string_view repo, const std::optional<std::string>& repo_path = std::nullopt);

  // A shared read-only connection to the slug's live published snapshot, or
  // null when nothing is published. Connections come from one cache of this
  // service (bounded, least recently used first), so a new publication is
  // picked up at the next call. Throws InvalidArgumentError for a slug that is
  // not one path component and the database's error for a snapshot that
  // cannot be opened.
  storeread::ConnectionHandle scip_conn_or_none(std::string_view slug);

  // Hybrid search of `slug` (semantic::hybrid_search) over the data root,
  // taking the legs given instead of running them (the lexical one when its
  // query text is the fusion's). A leg it runs itself: the lexical one when
  // this service's Zoekt service is running (a search never starts it), the
  // symbol one over the live snapshot when one is published, read through a
  // connection of this call's own: a call that first loads the embedding model
  // may run for minutes, and must not keep other requests from the
  // repository's snapshot meanwhile. Errors as semantic::hybrid_search.
  semantic::HybridResult hybrid_search(std::string_view slug, std::string_view query, int limit,
                                       const SearchLegs& legs = {});

  // The tool functions in catalog order, and the one named `function` or null.
  const std::vector<Tool>& tools() const { return tools_; }
  const Tool* tool(std::string_view function) const;

  // The program the index children run.
  const std::filesystem::path& index_program() const { return index_program_; }

 private:
  // Reaps every spawned child that has ended (its exit code is kept for job
  // state), so that none lingers as a zombie. Called with mu_ held.
  void reap_children();
  // The registered row of `slug`, none when the registry or the row is missing.
  std::optional<registry::RegisteredRepo> registered(std::string_view slug) const;

  ServiceContext context_;
  ZoektManager zoekt_;
  std::filesystem::path index_program_;
  std::mutex mu_;  // guards children_ and every poll of a child
  std::map<std::string, std::shared_ptr<jobs::PidChild>, std::less<>> children_;
  std::vector<Tool> tools_;
  std::unique_ptr<storeread::IndexConnectionCache> cache_;  // safe for concurrent use
};

// The tool front end's renderings, shared with the dashboard where its API
// sends the same objects.

// {"hits": [{"repo", "path", "lineNumber", "lineText"}], "total",
// "totalIsLowerBound", "truncated"} of a Zoekt answer: the hits in the answer's
// order, the service's total match count, whether the service stopped counting
// there (more matches may exist), and whether the total exceeds the hits listed.
Json lexical_result_json(const search::ZoektAnswer& answer);

// null, or {"state", "pid", "exitCode", "log"} of an index job.
Json job_json(const std::optional<jobs::JobState>& job);

// {"repo", "indexed", "commit", "freshness", "stale", "generation",
// "publishedAt", "capabilities", "indexing"}; "capabilities" holds the live
// snapshot's facts ({"scipState", "outlines", "definitions", "references",
// "calls", "types", "syntax"}) and is null when nothing is published.
Json index_report_json(const IndexReport& report);

// {"error": reason}, {"alreadyRunning": true, "slug", "state", "pid", "log"}
// or {"started": true, "slug", "pid", "log", "semantic", "scip"}.
Json spawn_outcome_json(const SpawnOutcome& outcome);

}  // namespace vorlan::server
