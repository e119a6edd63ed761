// Handlers whose work needs the MCP server module, which this build does not
// hold yet: they answer through the error contract (500 with the error's text).
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {
namespace {

[[noreturn]] void server_module_missing() {
  throw Error("the MCP server module is not part of this build");
}

}  // namespace

Response DashboardApi::overview(const Query&, const Json&) const { server_module_missing(); }
Response DashboardApi::repos(const Query&, const Json&) const { server_module_missing(); }
Response DashboardApi::index_action(const Query&, const Json&) const { server_module_missing(); }
Response DashboardApi::search(const Query&, const Json&) const { server_module_missing(); }
Response DashboardApi::tool_catalog(const Query&, const Json&) const { server_module_missing(); }

Response DashboardApi::repo_detail(const std::string& slug, const Query&, const Json&) const {
  repo_entry_or_404(slug);
  server_module_missing();
}

Response DashboardApi::reindex_action(const std::string& slug, const Query&, const Json&) const {
  repo_entry_or_404(slug);
  server_module_missing();
}

Response DashboardApi::tool_invoke(const std::string&, const Query&, const Json&) const {
  server_module_missing();
}

}  // namespace vorlan::dashboard
