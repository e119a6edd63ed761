// The read model of the console's home screen and repository page: the
// overview, the repository cards and the repository detail.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/server/server.hpp"
#include "vorlan/storeread/layout.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A recorded text as JSON text (a tool's output may hold any bytes), or null when empty.
Json recorded(const std::optional<std::string>& v) {
  return v && !v->empty() ? Json(decode_utf8_replace(*v)) : Json(nullptr);
}

bool has_failed(const registry::RegisteredRepo& row) {
  return row.status == registry::Status::FAILED || row.status == registry::Status::DEGRADED;
}

// The cause the last run recorded for a failed or degraded status: what the
// recovery hint's "fix the cause" refers to.
Json failure_of(const registry::RegisteredRepo& row) {
  if (!has_failed(row)) return nullptr;
  if (row.status_reason && !row.status_reason->empty()) return recorded(row.status_reason);
  return recorded(row.scip_failure_reason);
}

// The complete text recorded with that failure (the error's whole output).
Json failure_log_of(const registry::RegisteredRepo& row) {
  if (row.status == registry::Status::FAILED) return recorded(row.status_stderr);
  if (row.status == registry::Status::DEGRADED) return recorded(row.scip_failure_stderr);
  return nullptr;
}

std::vector<registry::RegisteredRepo> registry_rows(const fs::path& root) {
  if (!registry_exists(root)) return {};
  registry::Registry reg(config::registry_path(root));
  return reg.list();
}

// The freshness object of the index-status service's record, or null when the
// lookup fails in any way; `indexed` is set when the pair came back.
Json freshness_of(server::Service& service, const registry::RegisteredRepo& entry, bool& indexed) {
  indexed = false;
  try {
    auto [is_indexed, status] = service.index_status(entry.slug, entry.path);
    indexed = is_indexed;
    Json f = Json::object();
    f["commit"] = opt(status.commit);
    f["freshness"] = std::string(server::freshness_text(status.freshness));
    f["stale"] = status.stale ? Json(*status.stale) : Json(nullptr);
    f["generation"] = opt(status.generation);
    return f;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The card's row is the registry's answer of this request: the job state
// is derived from it rather than from the row read again.
Json indexing_of(server::Service& service, const registry::RegisteredRepo& entry, bool indexed) {
  try {
    return server::job_json(service.job_state(entry.slug, indexed, entry));
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct Snapshot {
  std::string name;
  std::int64_t bytes;
  double mtime;
};

// The "index-*.db" entries directly in `dir`, oldest first.
std::vector<Snapshot> snapshots_in(const fs::path& dir) {
  std::vector<Snapshot> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!storeread::is_snapshot_file_name(name)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) throw Error(errno_text("cannot stat", e.path(), errno));
    out.push_back({name, static_cast<std::int64_t>(st.st_size),
                   static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9});
  }
  std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.mtime < b.mtime; });
  return out;
}

// What the repository's packages depend on and what depends on them, as
// sorted "repo:name" labels. An edge end without a package row is skipped.
Json neighbours(std::string_view slug, const fs::path& root) {
  auto [nodes, edges] = graph_edges(root);
  std::map<std::string, std::string> label;  // by the id's JSON text
  std::set<std::string> own;
  for (const Json& n : nodes) {
    std::string id = n["id"].dump();
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    label[id] = text(n["repo"]) + ":" + text(n["name"]);
    if (n["repo"].is_string() && n["repo"].get_ref<const std::string&>() == slug) own.insert(id);
  }
  std::set<std::string> depends_on, depended_on_by;
  for (const Json& e : edges) {
    std::string from = e["from"].dump(), to = e["to"].dump();
    if (own.contains(from) && label.contains(to)) depends_on.insert(label[to]);
    if (own.contains(to) && label.contains(from)) depended_on_by.insert(label[from]);
  }
  Json g = Json::object();
  g["dependsOn"] = std::vector<std::string>(depends_on.begin(), depends_on.end());
  g["dependedOnBy"] = std::vector<std::string>(depended_on_by.begin(), depended_on_by.end());
  return g;
}

}  // namespace

std::int64_t dir_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return 0;
  std::int64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return;  // a dangling link adds nothing
      throw Error(errno_text("cannot stat", p, errno));
    }
    if (S_ISREG(st.st_mode)) total += st.st_size;
  };
  if (!fs::is_directory(fs::symlink_status(path))) {
    add(path);
    return total;
  }
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) add(it->path());
  return total;
}

Json storage_sizes(std::string_view slug, const config::Root& root) {
  std::int64_t scip = dir_bytes(config::index_dir(slug, root));
  std::int64_t zoekt = 0;
  fs::path zdir = config::zoekt_dir(root);
  std::error_code ec;
  if (fs::is_directory(zdir, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(zdir)) {
      std::string name = e.path().filename().string();
      if (!indexer::is_zoekt_shard_name(slug, name) && !indexer::is_zoekt_tmp_shard_name(slug, name)) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) zoekt += st.st_size;
    }
  }
  std::int64_t lance = dir_bytes(config::lancedb_dir(root) / (std::string(slug) + ".lance"));
  Json s = Json::object();
  s["scip"] = scip;
  s["zoekt"] = zoekt;
  s["lance"] = lance;
  s["total"] = scip + zoekt + lance;
  return s;
}

Json DashboardApi::repo_row(const registry::RegisteredRepo& entry) const {
  bool indexed = false;
  Json freshness = freshness_of(service_, entry, indexed);
  Json card = Json::object();
  card["slug"] = entry.slug;
  card["path"] = entry.path;
  card["language"] = entry.language;
  card["status"] = std::string(entry.status.text());
  card["scipState"] = entry.scip_state ? Json(std::string(entry.scip_state->text())) : Json(nullptr);
  card["scipEnabled"] = entry.scip_enabled;
  card["semanticIndexedAt"] = opt(entry.semantic_indexed_at);
  card["semanticDeclined"] = entry.semantic_declined;
  card["lastIndexed"] = entry.last_indexed;
  card["freshness"] = std::move(freshness);
  card["indexing"] = indexing_of(service_, entry, indexed);
  card["recovery"] = opt(registry::recovery_for(entry));
  card["storageBytes"] = storage_sizes(entry.slug, data_root());
  card["failure"] = failure_of(entry);
  return card;
}

Response DashboardApi::overview(const Query&, const Json&) const {
  const fs::path& data = data_root();
  Json o = Json::object();
  o["version"] = VORLAN_VERSION;
  o["dataDir"] = data.string();
  std::optional<std::string> zoekt;
  try {
    zoekt = service_.zoekt().base_url_if_running();
  } catch (const std::exception&) {
    // A failed probe reads as a stopped service.
  }
  o["zoektBase"] = zoekt ? Json(*zoekt) : Json(nullptr);
  o["zoektRunning"] = zoekt.has_value();
  o["repos"] = registry_rows(data_root()).size();
  o["diskBytes"] = dir_bytes(data / "scip") + dir_bytes(config::zoekt_dir(data)) + dir_bytes(config::lancedb_dir(data));
  return Response{200, std::move(o)};
}

Response DashboardApi::repos(const Query&, const Json&) const {
  std::vector<registry::RegisteredRepo> rows = registry_rows(data_root());
  // A card reads a few small files (HEAD included, without git): built one
  // after another, in the registry's order, they cost less than the threads
  // that would share them out.
  Json cards = Json::array();
  for (const registry::RegisteredRepo& row : rows) cards.push_back(repo_row(row));
  Json payload = Json::object();
  payload["repos"] = std::move(cards);
  return Response{200, std::move(payload)};
}

Response DashboardApi::repo_detail(const std::string& slug, const Query&, const Json&) const {
  registry::RegisteredRepo entry = repo_entry_or_404(slug, data_root());
  Json detail = repo_row(entry);
  fs::path dir = config::index_dir(slug, data_root());
  std::optional<std::string> live;
  try {
    live = storeread::read_pointer_file(dir);
  } catch (const Error&) {
    // An unreadable pointer marks no snapshot live.
  }
  Json snapshots = Json::array();
  for (const Snapshot& s : snapshots_in(dir)) {
    Json o = Json::object();
    o["name"] = s.name;
    o["bytes"] = s.bytes;
    o["mtime"] = s.mtime;
    o["current"] = live && *live == s.name;
    snapshots.push_back(std::move(o));
  }
  detail["snapshots"] = std::move(snapshots);
  detail["capabilities"] = server::index_report_json(service_.index_report(slug, entry.path));
  detail["graph"] = neighbours(slug, data_root());
  try {
    detail["logPath"] = config::index_log(slug, data_root()).string();
  } catch (const std::exception&) {
    detail["logPath"] = nullptr;
  }
  detail["failureLog"] = failure_log_of(entry);
  return Response{200, std::move(detail)};
}

}  // namespace vorlan::dashboard
