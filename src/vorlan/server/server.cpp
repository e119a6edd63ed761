/*
 * Answers questions about the published indexes under one data root and launches index runs as
 * detached processes. An index run goes from path to slug to registry row, then under mu_ through
 * a job check, a launch record and the spawn, and its child stays in children_, where later job
 * queries find it. Status calls follow the published pointer to its metadata and compare the
 * commit with the work tree's HEAD; reports add the snapshot's facts and the job state. Searches
 * take only a path from the shared connection cache and read through a connection of their own.
 * The functions at the end turn these typed results into JSON.
 */
#include "vorlan/server/server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>
#include <tuple>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/time.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/indexer/index_run.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/storeread/storeread.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::server {

namespace fs = std::filesystem;

namespace {

// The `vorlan` program: this process when it is vorlan (the dashboard), else
// the one installed beside this library (bin/ next to lib/), else from PATH.
fs::path find_index_program() {
  // The address of this very function tells dladdr which binary holds the code, and two parent
  // steps lead from there to the install prefix: /opt/v/lib/libx.so gives /opt/v/bin/vorlan. The
  // shared ec is set anew by fs::absolute, so a failed read of the link does not spoil the second
  // check.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.filename() == "vorlan") return self;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&find_index_program), &info) != 0 && info.dli_fname) {
    fs::path beside = fs::absolute(info.dli_fname, ec).parent_path().parent_path() / "bin" / "vorlan";
    if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "vorlan";
}


// True when the row's path names the repository at `repo`.
bool registered_here(const registry::RegisteredRepo& row, const fs::path& repo) {
  // Both paths go through the same resolution before they are compared, so the test is not on
  // their raw spelling. A filesystem error counts as "not here", which makes spawn_index pass the
  // path instead of the slug.
  try {
    return indexer::resolve_lenient(row.path) == indexer::resolve_lenient(repo);
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

}  // namespace

std::string_view freshness_text(Freshness f) {
  switch (f) {
    case Freshness::Fresh: return "fresh";
    case Freshness::Stale: return "stale";
    case Freshness::Unknown: return "unknown";
    case Freshness::NotIndexed: return "not-indexed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is left out.
  return "unknown";
}

void register_tools(Service& service, std::vector<Tool>& tools);

// The initialisers read context_ and not the parameter, which has been moved from by then; this
// relies on context_ being declared before zoekt_ and cache_. The tools are registered in the body
// because they receive the service itself, whose members must all exist first.
Service::Service(ServiceContext context)
    : context_(std::move(context)),
      zoekt_(context_.data_root),
      index_program_(find_index_program()),
      cache_(storeread::new_connection_cache(context_.data_root)) {
  register_tools(*this, tools_);
}

// An exception leaving a destructor would end the process, so a failed close becomes a line for
// the reporter, if there is one.
Service::~Service() {
  try {
    cache_->close_all();
  } catch (const std::exception& e) {
    if (context_.report) context_.report(std::string("cannot close the snapshot connections: ") + e.what());
  }
}

std::pair<bool, IndexStatus> Service::index_status(std::string_view slug, const fs::path& repo_path) const {
  const fs::path& root = context_.data_root;
  std::string pointer;
  // Only a missing index means "not published"; any other error from reading the pointer goes on
  // to the caller.
  try {
    pointer = storeread::read_pointer(root, config::PROJECT, slug, config::BRANCH);
  } catch (const storeread::IndexNotFoundError&) {
    return {false, IndexStatus{}};
  }
  std::optional<storeread::IndexMetadata> meta =
      storeread::read_metadata(root, config::PROJECT, slug, config::BRANCH, pointer);
  IndexStatus status;
  // Set before the early returns below, so each of them reports Unknown with stale left empty.
  // Metadata without a commit still yields its generation.
  status.freshness = Freshness::Unknown;
  if (!meta) return {true, status};
  status.commit = meta->commit_sha;
  status.generation = meta->generation;
  if (!meta->commit_sha) return {true, status};
  try {
    // With commit_sha "abc", a HEAD of "abc" gives Fresh and a HEAD of "def" gives Stale. When
    // git_head throws, neither field has been touched yet, so Unknown stands.
    bool stale = git::git_head(repo_path, runner()) != *meta->commit_sha;
    status.freshness = stale ? Freshness::Stale : Freshness::Fresh;
    status.stale = stale;
  } catch (const Error&) {
    // A work tree that is gone or has no HEAD: the published index stays, its freshness is unknown.
  }
  return {true, status};
}

// The catch sits inside the loop so that one child's error does not keep the others from being
// polled. Ended children stay in the map until spawn_index puts a new one under the same slug.
void Service::reap_children() {
  for (auto& [slug, child] : children_) {
    try {
      child->poll();
    } catch (const Error&) {
      // Reaped elsewhere: nothing is left to collect.
    }
  }
}

std::optional<registry::RegisteredRepo> Service::registered(std::string_view slug) const {
  const fs::path db = config::registry_path(context_.data_root);
  // With the error code form, a path that cannot be examined counts as a missing registry instead
  // of throwing.
  std::error_code ec;
  if (!fs::exists(db, ec)) return std::nullopt;
  return registry::Registry(db).get(slug);
}

SpawnOutcome Service::spawn_index(const std::string& path, bool semantic, std::optional<bool> scip) {
  std::error_code ec;
  fs::path repo = fs::absolute(path, ec);
  if (ec) return SpawnRefused{"cannot resolve " + path + ": " + ec.message()};
  std::string slug;
  std::optional<registry::RegisteredRepo> row;
  try {
    // Checked before the registry is opened, so a path outside any git work tree is refused
    // without touching it. The three error types caught below become refusals; everything else is
    // thrown to the caller.
    git::ensure_git_repo(repo, runner());
    registry::Registry reg(config::registry_path(context_.data_root));
    slug = indexer::resolve_slug_for_path(reg, repo);
    row = reg.get(slug);
  } catch (const git::NotAGitRepositoryError& e) {
    return SpawnRefused{e.what()};
  } catch (const indexer::IndexingError& e) {
    return SpawnRefused{e.what()};
  } catch (const InvalidArgumentError& e) {
    return SpawnRefused{e.what()};
  }
  // Done before mu_ is taken because it runs git, and a slow git would otherwise hold up every job
  // query of the service.
  bool indexed = index_status(slug, repo).first;

  // Held from the job check until the new child is in children_, so two simultaneous requests for
  // one slug cannot both find it idle and start two runs.
  std::lock_guard lock(mu_);
  reap_children();
  jobs::JobQuery q;
  q.indexed = indexed;
  q.root = context_.data_root;
  if (row) {
    q.registry_status = std::string(row->status.text());
    q.registry_updated_at = parse_iso_utc(row->last_indexed);
  }
  auto known = children_.find(slug);
  // A borrowed pointer, good while mu_ is held, since children_ changes only under that lock. The
  // same holds in job_state.
  q.child = known == children_.end() ? nullptr : known->second.get();
  std::optional<jobs::JobState> job = jobs::job_state(slug, q);
  if (job && (job->state == jobs::JobPhase::RUNNING || job->state == jobs::JobPhase::STARTING))
    return SpawnAlreadyRunning{slug, job->state, job->pid, job->log};

  // The order matters: the directory must exist before the log is emptied, and the launch record
  // is written before the spawn, so the run is on record by the time its process exists.
  fs::path log = config::index_log(slug, context_.data_root);
  vorlan::create_directories(log.parent_path());
  write_file(log, "");  // the log shows this run only
  jobs::write_launch_record(slug, log, context_.data_root);
  // A repository registered at this path is indexed again under its
  // registered slug (its directory's name may be another, as with --slug),
  // and a run that finds the row removed by the time it holds the lock stops
  // instead of registering the repository again. Anything else (a new
  // repository, one that moved here) is indexed by its path.
  std::vector<std::string> argv{index_program_.string()};
  // For a row at this path, with semantic true and scip false, the command becomes: vorlan reindex
  // <slug> --semantic --no-scip. The semantic choice is always spelled out, while an empty scip
  // adds no flag and leaves the choice to the run.
  if (row && registered_here(*row, repo))
    argv.insert(argv.end(), {"reindex", slug});
  else
    argv.insert(argv.end(), {"index", repo.string()});
  argv.push_back(semantic ? "--semantic" : "--no-semantic");
  if (scip) argv.push_back(*scip ? "--scip" : "--no-scip");
  // The child indexes into this service's data root, whatever the environment says.
  ProcessOptions options;
  options.env["VORLAN_DATA_DIR"] = context_.data_root.string();
  std::int64_t pid = spawn_detached(argv, log, options);
  // Replaces any earlier child of the slug, which the check above found neither running nor
  // starting. If the spawn throws, the earlier entry remains.
  children_[slug] = std::make_shared<jobs::PidChild>(pid);
  return SpawnStarted{slug, pid, log, semantic, scip};
}

bool Service::child_starting(std::string_view slug) {
  // Job state says "starting" with a pid only for a child of this service
  // whose launch record is newer than the row (the run has not recorded
  // itself yet) and which has not ended; without a child, a current record
  // is another process's.
  std::optional<jobs::JobState> job = job_state(slug, false);
  return job && job->state == jobs::JobPhase::STARTING && job->pid.has_value();
}

// The registry is read while the arguments are evaluated, before the other overload takes mu_, so
// file access does not extend the time the lock is held.
std::optional<jobs::JobState> Service::job_state(std::string_view slug, bool indexed) {
  return job_state(slug, indexed, registered(slug));
}

std::optional<jobs::JobState> Service::job_state(std::string_view slug, bool indexed,
                                                 const std::optional<registry::RegisteredRepo>& row) {
  jobs::JobQuery q;
  q.indexed = indexed;
  q.root = context_.data_root;
  if (row) {
    q.registry_status = std::string(row->status.text());
    q.registry_updated_at = parse_iso_utc(row->last_indexed);
  }
  // The lock covers the job query as well as the lookup, because q.child points at an object that
  // other threads may poll or replace.
  std::lock_guard lock(mu_);
  reap_children();
  auto known = children_.find(slug);
  q.child = known == children_.end() ? nullptr : known->second.get();
  return jobs::job_state(slug, q);
}

IndexReport Service::index_report(std::string_view repo, const std::optional<std::string>& repo_path) {
  IndexReport report;
  report.slug = config::repo_slug(repo);
  fs::path path;
  // A path given by the caller is used as it is and the registry is not asked for one, so an
  // unregistered repository can be reported too.
  if (repo_path) {
    path = *repo_path;
  } else {
    std::optional<registry::RegisteredRepo> row = registered(report.slug);
    if (!row)
      throw InvalidArgumentError("repo " + report.slug + " is not registered; give its path or run: vorlan index <path>");
    path = row->path;
  }
  std::tie(report.indexed, report.status) = index_status(report.slug, path);
  if (report.indexed) {
    // A cache of this call's own, closed on every way out: the report reads
    // the snapshot once and keeps nothing open.
    std::unique_ptr<storeread::IndexConnectionCache> cache = storeread::new_connection_cache(context_.data_root);
    struct CloseAll {
      storeread::IndexConnectionCache& c;
      // This may run while another exception is unwinding, where a second one would end the
      // process, so errors from closing are dropped.
      ~CloseAll() {
        try {
          c.close_all();
        } catch (...) {
        }
      }
    } close_all{*cache};
    storeread::ConnectionAndMetadata live = storeread::get_connection(*cache, report.slug);
    if (live.metadata && live.metadata->published_at) report.published_at = *live.metadata->published_at;
    // The lambda returns the facts by value, so they outlive the connection that close_all shuts
    // at the end of this block.
    report.capabilities =
        live.connection->with([](sqlite::Connection& c) { return synsnap::read_snapshot_facts(c); });
  }
  // Asked even when nothing is published, so a repository's first index run shows up beside
  // indexed = false.
  report.indexing = job_state(report.slug, report.indexed);
  return report;
}

storeread::ConnectionHandle Service::scip_conn_or_none(std::string_view slug) {
  // Null stands only for "nothing published"; a snapshot that exists but fails to open still
  // throws.
  try {
    return storeread::get_connection(*cache_, slug).connection;
  } catch (const storeread::IndexNotFoundError&) {
    return nullptr;
  }
}

// The pointer leads into tools_, which the constructor fills, and must not be kept beyond the
// service's life.
const Tool* Service::tool(std::string_view function) const {
  for (const Tool& t : tools_)
    if (t.function == function) return &t;
  return nullptr;
}

semantic::HybridResult Service::hybrid_search(std::string_view slug, std::string_view query, int limit,
                                             const SearchLegs& legs) {
  semantic::SearchOptions options;
  options.root = context_.data_root;
  options.lexical = legs.lexical;
  options.symbols = legs.symbols;
  // A lexical leg counts only if it was run with the very query text the fusion would use; with
  // another text, or no leg, the search gets the Zoekt address to run its own.
  if (!legs.lexical || legs.lexical->query_text != semantic::hybrid_zoekt_query(slug, query))
    options.zoekt_base_url = zoekt_.base_url_if_running();
  // Declared outside the block because options.scip_conn points into it until the search returns;
  // inside, the pointer would dangle.
  std::optional<sqlite::Connection> snapshot;
  if (!legs.symbols) {
    // The shared handle supplies only the path and is released at the end of this block, before
    // the long search begins.
    if (storeread::ConnectionHandle shared = scip_conn_or_none(slug)) {
      try {
        // Published snapshots are never rewritten, so a second reader sees the same data.
        snapshot.emplace(shared->path(), sqlite::OpenMode::ReadOnlyImmutable);
        options.scip_conn = &*snapshot;
      } catch (const sqlite::SqliteError&) {
        // Retired in the meantime: the symbol leg stays empty, as for any failure of it.
      }
    }
  }
  return semantic::hybrid_search(slug, query, limit, options);
}

// Each key is present whatever is known: a job without an exit code gives "exitCode": null, so
// readers need not test for missing keys.
Json job_json(const std::optional<jobs::JobState>& job) {
  if (!job) return nullptr;
  Json j = Json::object();
  j["state"] = std::string(jobs::to_text(job->state));
  j["pid"] = job->pid ? Json(*job->pid) : Json(nullptr);
  j["exitCode"] = job->exit_code ? Json(*job->exit_code) : Json(nullptr);
  j["log"] = job->log ? Json(*job->log) : Json(nullptr);
  return j;
}

Json index_report_json(const IndexReport& report) {
  const IndexStatus& status = report.status;
  Json out = Json::object();
  out["repo"] = report.slug;
  out["indexed"] = report.indexed;
  out["commit"] = status.commit ? Json(*status.commit) : Json(nullptr);
  out["freshness"] = freshness_text(status.freshness);
  // Null here differs from false: false means HEAD matches the published commit, null that no
  // comparison was made.
  out["stale"] = status.stale ? Json(*status.stale) : Json(nullptr);
  out["generation"] = status.generation ? Json(*status.generation) : Json(nullptr);
  out["publishedAt"] = report.published_at ? Json(*report.published_at) : Json(nullptr);
  // Set to null first, so the key exists even when the block below is skipped.
  out["capabilities"] = nullptr;
  if (report.capabilities) {
    const synsnap::SnapshotFacts& facts = *report.capabilities;
    Json caps = Json::object();
    caps["scipState"] = facts.scip_state;
    caps["outlines"] = facts.scip_outlines;
    caps["definitions"] = facts.scip_definitions;
    caps["references"] = facts.scip_references;
    caps["calls"] = facts.scip_calls;
    caps["types"] = facts.scip_types;
    if (facts.syntax_counts) {
      const synsnap::CoverageCounts& c = *facts.syntax_counts;
      caps["syntax"] = Json{{"parsed", c.parsed}, {"partial", c.partial}, {"failed", c.failed},
                            {"skipped", c.skipped}, {"unsupported", c.unsupported}};
    } else {
      caps["syntax"] = nullptr;
    }
    out["capabilities"] = std::move(caps);
  }
  out["indexing"] = job_json(report.indexing);
  return out;
}

// Readers tell the outcomes apart by which of "error", "alreadyRunning" or "started" is present.
// The last branch takes whatever is left as SpawnStarted, so a new alternative in the variant
// needs its own branch, or std::get throws.
Json spawn_outcome_json(const SpawnOutcome& outcome) {
  Json out = Json::object();
  if (const auto* refused = std::get_if<SpawnRefused>(&outcome)) {
    out["error"] = refused->reason;
  } else if (const auto* running = std::get_if<SpawnAlreadyRunning>(&outcome)) {
    out["alreadyRunning"] = true;
    out["slug"] = running->slug;
    out["state"] = std::string(jobs::to_text(running->state));
    out["pid"] = running->pid ? Json(*running->pid) : Json(nullptr);
    out["log"] = running->log ? Json(*running->log) : Json(nullptr);
  } else {
    const auto& started = std::get<SpawnStarted>(outcome);
    out["started"] = true;
    out["slug"] = started.slug;
    out["pid"] = started.pid;
    out["log"] = started.log.string();
    out["semantic"] = started.semantic;
    out["scip"] = started.scip ? Json(*started.scip) : Json(nullptr);
  }
  return out;
}

}  // namespace vorlan::server
