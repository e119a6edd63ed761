// The route table and the error contract of the dashboard's JSON API.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

// Turns a method and a decoded path into a status and a JSON object. dispatch() asks route() for a
// handler, checks the method against that route, runs the handler and turns what it throws into an
// error object. Fixed paths come from the table the constructor fills; paths that carry a slug or
// a tool name are taken apart per request by resolve_dynamic(). Handlers for one repository share
// repo_entry_or_404(), whose 404 travels back through the same catch in dispatch().
std::string kind_of(const std::exception& e) {
  if (auto* ve = dynamic_cast<const Error*>(&e)) return ve->type_name();
  return "std::exception";
}

}  // namespace

DashboardApi::DashboardApi(server::Service& service, LineSink log) : service_(service), log_(std::move(log)) {
  // The stored closures hold `this`, so the object must stay at its address; its non-copyable
  // worker member already rules out copies and moves.
  auto exact = [this](Response (DashboardApi::*member)(const Query&, const Json&) const) -> Handler {
    return [this, member](const Query& q, const Json& b) { return (this->*member)(q, b); };
  };
  add("/api/overview", {"GET"}, exact(&DashboardApi::overview));
  add("/api/repos", {"GET"}, exact(&DashboardApi::repos));
  add("/api/graph", {"GET"}, exact(&DashboardApi::graph));
  add("/api/repos/index", {"POST"}, exact(&DashboardApi::index_action));
  add("/api/search", {"GET"}, exact(&DashboardApi::search));
  add("/api/tools", {"GET"}, exact(&DashboardApi::tool_catalog));
}

const std::filesystem::path& DashboardApi::data_root() const { return service_.context().data_root; }

void DashboardApi::add(std::string path, std::set<std::string, std::less<>> methods, Handler handler) {
  routes_[std::move(path)] = Route{std::move(handler), std::move(methods)};
}

DashboardApi::Route DashboardApi::route(std::string_view path) const {
  // The exact table has to come first: "/api/repos/index" would otherwise split into three
  // segments and become the GET-only detail of a repo named "index", answering the POST with 405.
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  if (auto r = resolve_dynamic(path)) return std::move(*r);
  throw DashboardError(404, "not found: " + std::string(path));
}

std::optional<DashboardApi::Route> DashboardApi::resolve_dynamic(std::string_view path) const {
  // Slashes at both ends are ignored, so "/api/repos/x/" gives the segments api, repos, x. An
  // empty path or one of slashes alone matches nothing.
  std::size_t b = path.find_first_not_of('/');
  if (b == std::string_view::npos) return std::nullopt;
  std::size_t e = path.find_last_not_of('/');
  std::vector<std::string_view> seg = split(path.substr(b, e - b + 1), "/");
  using SlugMember = Response (DashboardApi::*)(const std::string&, const Query&, const Json&) const;
  auto bind = [this](SlugMember member, std::string_view arg, const char* method) -> Route {
    // The handler owns a copy of the segment, as `arg` only views the caller's path.
    return Route{[this, member, arg = std::string(arg)](const Query& q, const Json& body) {
                   return (this->*member)(arg, q, body);
                 },
                 {method}};
  };
  if (seg.size() >= 3 && seg[0] == "api" && seg[1] == "repos") {
    std::string_view slug = seg[2];
    if (seg.size() == 3) return bind(&DashboardApi::repo_detail, slug, "GET");
    if (seg.size() == 4) {
      if (seg[3] == "log") return bind(&DashboardApi::log_tail, slug, "GET");
      if (seg[3] == "file") return bind(&DashboardApi::source_slice, slug, "GET");
      if (seg[3] == "reindex") return bind(&DashboardApi::reindex_action, slug, "POST");
      if (seg[3] == "forget") return bind(&DashboardApi::forget_action, slug, "POST");
    }
  }
  if (seg.size() == 4 && seg[0] == "api" && seg[1] == "tools" && seg[3] == "invoke")
    return bind(&DashboardApi::tool_invoke, seg[2], "POST");
  return std::nullopt;
}

Response DashboardApi::dispatch(std::string_view method, std::string_view path, const Query& query,
                                const Json& body) const {
  try {
    Route r = route(path);
    // Checked after the lookup, so an unknown path is 404 whatever the method. The comparison is
    // case-sensitive.
    if (!r.methods.contains(method))
      throw DashboardError(405, "method " + std::string(method) + " not allowed");
    return r.handler(query, body);
  } catch (const DashboardError& e) {
    // Must precede the std::exception clause, which would turn a deliberate refusal into a logged
    // 500.
    return Response{e.status(), error_object(e.what())};
  } catch (const std::exception& e) {
    if (log_) log_("dashboard: " + std::string(method) + " " + std::string(path) + ": " + kind_of(e) + ": " + e.what());
    return Response{500, error_object(e.what())};
  }
}

Json error_object(std::string_view message) {
  Json j = Json::object();
  // Texts sent to the client are always valid UTF-8, whatever failed.
  j["error"] = decode_utf8_replace(message);
  return j;
}

bool registry_exists(const config::Root& root) {
  std::error_code ec;
  // With `ec` given, a failed check yields false instead of throwing, so it reads as no registry.
  return std::filesystem::exists(config::registry_path(root), ec);
}

registry::RegisteredRepo repo_entry_or_404(std::string_view slug, const config::Root& root) {
  if (!registry_exists(root)) throw DashboardError(404, "no such repo: " + std::string(slug));
  // Declared outside the block so that the row outlives the registry, which closes before the
  // throw or return below.
  std::optional<registry::RegisteredRepo> row;
  {
    registry::Registry reg(config::registry_path(root));
    row = reg.get(slug);
  }
  if (!row) throw DashboardError(404, "no such repo: " + std::string(slug));
  return std::move(*row);
}

}  // namespace vorlan::dashboard
