#include "vorlan/server/server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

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
namespace {

// The `vorlan` program: this process when it is vorlan (the dashboard), else
// the one installed beside this library (bin/ next to lib/), else from PATH.
fs::path find_index_program() {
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

Json job_json(const std::optional<jobs::JobState>& job) {
  if (!job) return nullptr;
  Json j = Json::object();
  j["state"] = job->state;
  j["pid"] = job->pid ? Json(*job->pid) : Json(nullptr);
  j["exitCode"] = job->exit_code ? Json(*job->exit_code) : Json(nullptr);
  j["log"] = job->log ? Json(*job->log) : Json(nullptr);
  return j;
}

}  // namespace

std::string_view freshness_text(Freshness f) {
  switch (f) {
    case Freshness::Fresh: return "fresh";
    case Freshness::Stale: return "stale";
    case Freshness::Unknown: return "unknown";
    case Freshness::NotIndexed: return "not-indexed";
  }
  return "unknown";
}

std::pair<bool, IndexStatus> IndexStatusService::get_index_status(std::string_view slug,
                                                                  const fs::path& repo_path) const {
  fs::path root = config::data_dir();
  std::string pointer;
  try {
    pointer = storeread::read_pointer(root, config::PROJECT, slug, config::BRANCH);
  } catch (const storeread::IndexNotFoundError&) {
    return {false, IndexStatus{}};
  }
  std::optional<storeread::IndexMetadata> meta =
      storeread::read_metadata(root, config::PROJECT, slug, config::BRANCH, pointer);
  IndexStatus status;
  status.freshness = Freshness::Unknown;
  if (!meta) return {true, status};
  status.commit = meta->commit_sha;
  status.generation = meta->generation;
  if (!meta->commit_sha) return {true, status};
  try {
    bool stale = git::git_head(repo_path) != *meta->commit_sha;
    status.freshness = stale ? Freshness::Stale : Freshness::Fresh;
    status.stale = stale;
  } catch (const Error&) {
    // A work tree that is gone or has no HEAD: the published index stays, its freshness is unknown.
  }
  return {true, status};
}

void register_tools(Server& server, std::vector<Tool>& tools);

Server::Server() : index_program_(find_index_program()) { register_tools(*this, tools_); }

void Server::reap_children() {
  for (auto& [slug, child] : children_) {
    try {
      child->poll();
    } catch (const Error&) {
      // Reaped elsewhere: nothing is left to collect.
    }
  }
}

Json Server::spawn_index(const std::string& path, bool semantic, std::optional<bool> scip) {
  std::error_code ec;
  fs::path repo = fs::absolute(path, ec);
  if (ec) return Json{{"error", "cannot resolve " + path + ": " + ec.message()}};
  std::string slug;
  std::optional<registry::RegisteredRepo> row;
  try {
    git::ensure_git_repo(repo);
    registry::Registry reg(config::registry_path());
    slug = indexer::resolve_slug_for_path(reg, repo);
    row = reg.get(slug);
  } catch (const git::NotAGitRepositoryError& e) {
    return Json{{"error", e.what()}};
  } catch (const indexer::IndexingError& e) {
    return Json{{"error", e.what()}};
  } catch (const InvalidArgumentError& e) {
    return Json{{"error", e.what()}};
  }
  bool indexed = service_.get_index_status(slug, repo).first;

  std::lock_guard lock(mu_);
  reap_children();
  jobs::JobQuery q;
  q.indexed = indexed;
  if (row) {
    q.registry_status = row->status;
    q.registry_updated_at = parse_iso_utc(row->last_indexed);
  }
  auto known = children_.find(slug);
  q.child = known == children_.end() ? nullptr : known->second.get();
  std::optional<jobs::JobState> job = jobs::job_state(slug, q);
  if (job && (job->state == "running" || job->state == "starting")) {
    Json out = Json::object();
    out["alreadyRunning"] = true;
    out["slug"] = slug;
    out["state"] = job->state;
    out["pid"] = job->pid ? Json(*job->pid) : Json(nullptr);
    out["log"] = job->log ? Json(*job->log) : Json(nullptr);
    return out;
  }

  fs::path log = config::index_log(slug);
  vorlan::create_directories(log.parent_path());
  write_file(log, "");  // the log shows this run only
  jobs::write_launch_record(slug, log);
  std::vector<std::string> argv{index_program_.string(), "index", repo.string(),
                                semantic ? "--semantic" : "--no-semantic"};
  if (scip) argv.push_back(*scip ? "--scip" : "--no-scip");
  std::int64_t pid = spawn_detached(argv, log);
  children_[slug] = std::make_shared<jobs::PidChild>(pid);

  Json out = Json::object();
  out["started"] = true;
  out["slug"] = slug;
  out["pid"] = pid;
  out["log"] = log.string();
  out["semantic"] = semantic;
  out["scip"] = scip ? Json(*scip) : Json(nullptr);
  return out;
}

Json Server::indexing_fields(std::string_view slug, bool indexed) {
  std::optional<std::pair<std::string, std::string>> status_and_time;
  std::error_code ec;
  if (fs::exists(config::registry_path(), ec)) {
    registry::Registry reg(config::registry_path());
    if (std::optional<registry::RegisteredRepo> row = reg.get(slug))
      status_and_time.emplace(row->status, row->last_indexed);
  }
  return indexing_fields(slug, indexed, status_and_time);
}

Json Server::indexing_fields(std::string_view slug, bool indexed,
                             const std::optional<std::pair<std::string, std::string>>& status_and_time) {
  jobs::JobQuery q;
  q.indexed = indexed;
  if (status_and_time) {
    q.registry_status = status_and_time->first;
    q.registry_updated_at = parse_iso_utc(status_and_time->second);
  }
  std::lock_guard lock(mu_);
  reap_children();
  auto known = children_.find(slug);
  q.child = known == children_.end() ? nullptr : known->second.get();
  Json out = Json::object();
  out["indexing"] = job_json(jobs::job_state(slug, q));
  return out;
}

Json Server::get_index_status(std::string_view repo, const std::optional<std::string>& repo_path) {
  std::string slug = config::repo_slug(repo);
  fs::path path;
  if (repo_path) {
    path = *repo_path;
  } else {
    std::optional<registry::RegisteredRepo> row;
    std::error_code ec;
    if (fs::exists(config::registry_path(), ec)) row = registry::Registry(config::registry_path()).get(slug);
    if (!row) throw InvalidArgumentError("repo " + slug + " is not registered; give its path or run: vorlan index <path>");
    path = row->path;
  }
  auto [indexed, status] = service_.get_index_status(slug, path);
  Json out = Json::object();
  out["repo"] = slug;
  out["indexed"] = indexed;
  out["commit"] = status.commit ? Json(*status.commit) : Json(nullptr);
  out["freshness"] = freshness_text(status.freshness);
  out["stale"] = status.stale ? Json(*status.stale) : Json(nullptr);
  out["generation"] = status.generation ? Json(*status.generation) : Json(nullptr);
  out["publishedAt"] = nullptr;
  out["capabilities"] = nullptr;
  if (indexed) {
    std::unique_ptr<storeread::IndexConnectionCache> cache = storeread::new_connection_cache();
    struct CloseAll {
      storeread::IndexConnectionCache& c;
      ~CloseAll() {
        try {
          c.close_all();
        } catch (...) {
        }
      }
    } close_all{*cache};
    storeread::ConnectionAndMetadata live = storeread::get_connection(*cache, slug);
    if (live.metadata && live.metadata->published_at) out["publishedAt"] = *live.metadata->published_at;
    synsnap::SnapshotFacts facts = live.connection->with([](sqlite::Connection& c) { return synsnap::read_snapshot_facts(c); });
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
  out["indexing"] = indexing_fields(slug, indexed)["indexing"];
  return out;
}

storeread::ConnectionHandle Server::scip_conn_or_none(std::string_view slug) {
  std::lock_guard lock(cache_mu_);
  fs::path root = config::data_dir();
  if (!cache_ || cache_root_ != root) {
    // The data directory is read once per call; a process pointed elsewhere gets a fresh cache.
    if (cache_) cache_->close_all();
    cache_ = storeread::new_connection_cache();
    cache_root_ = root;
  }
  try {
    return storeread::get_connection(*cache_, slug).connection;
  } catch (const storeread::IndexNotFoundError&) {
    return nullptr;
  }
}

Server& server() {
  static Server instance;
  return instance;
}

}  // namespace vorlan::server
