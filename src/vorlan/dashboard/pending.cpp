// Handlers whose work needs the search and tool functions of the MCP server
// module, which this build does not hold yet: they answer through the error
// contract (500 with the error's text).
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {
namespace {

[[noreturn]] void server_module_missing() {
  throw Error("the search and tool functions of the MCP server module are not part of this build");
}

}  // namespace

Response DashboardApi::search(const Query&, const Json&) const { server_module_missing(); }
Response DashboardApi::tool_catalog(const Query&, const Json&) const { server_module_missing(); }

Response DashboardApi::tool_invoke(const std::string&, const Query&, const Json&) const {
  server_module_missing();
}

}  // namespace vorlan::dashboard
