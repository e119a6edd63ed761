// The operator actions: indexing a repository by path, reindexing and
// removing a registered one. Indexing runs in a detached child; removal runs
// to completion in the request.
#include <cerrno>
#include <string>
#include <variant>

#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/indexer/forget.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

// JSON truthiness: false, null, zero, "", [] and {} are off; all else is on
// (the text "false" included).
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool flag(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && truthy(*it);
}

// Absent or null: none (the persisted choice applies); otherwise truthiness.
std::optional<bool> scip_choice(const Json& body) {
  auto it = body.find("scip");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return truthy(*it);
}

}  // namespace

Response DashboardApi::spawn_or_error(const std::string& path, bool semantic, std::optional<bool> scip) const {
  server::SpawnOutcome outcome;
  try {
    outcome = service_.spawn_index(path, semantic, scip);
  } catch (const ProcessStartError& e) {
    // A path too long to be handed to git at all is the client's fault.
    if (e.error_code() == E2BIG) throw DashboardError(400, e.what());
    throw;
  }
  if (const auto* refused = std::get_if<server::SpawnRefused>(&outcome)) throw DashboardError(400, refused->reason);
  Json result = server::spawn_outcome_json(outcome);
  if (std::holds_alternative<server::SpawnAlreadyRunning>(outcome)) {
    result.erase("alreadyRunning");
    return Response{409, std::move(result)};
  }
  return Response{202, std::move(result)};
}

Response DashboardApi::index_action(const Query&, const Json& body) const {
  auto path = body.find("path");
  if (path == body.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
    throw DashboardError(400, "body must include a string 'path'");
  return spawn_or_error(path->get<std::string>(), flag(body, "semantic"), scip_choice(body));
}

Response DashboardApi::reindex_action(const std::string& slug, const Query&, const Json& body) const {
  registry::RegisteredRepo entry = repo_entry_or_404(slug, data_root());
  return spawn_or_error(entry.path, flag(body, "semantic"), scip_choice(body));
}

Response DashboardApi::forget_action(const std::string& slug, const Query&, const Json& body) const {
  repo_entry_or_404(slug, data_root());
  auto confirm = body.find("confirm");
  if (confirm == body.end() || !confirm->is_string() || confirm->get_ref<const std::string&>() != slug)
    throw DashboardError(400, "confirm must be the exact slug " + quote_repr(slug));
  // A run this dashboard just started may not hold the build lock yet, but it
  // is on its way: refused as the lock refuses a removal during a run.
  if (service_.child_starting(slug))
    throw DashboardError(409, "another index is already running for " + quote_repr(slug));
  indexer::ForgetResult result = indexer::forget_repo(slug, data_root());
  if (!result.ok) {
    // The build lock words its refusal this way; everything else is the request's fault.
    bool busy = starts_with(result.message, "another index is already running for ");
    throw DashboardError(busy ? 409 : 400, result.message);
  }
  Json payload = Json::object();
  payload["ok"] = true;
  payload["message"] = result.message;
  if (!result.warning.empty()) payload["warning"] = result.warning;
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
