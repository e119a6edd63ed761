// The operator actions: removal of a registered repository.
#include <string>

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/repoctl/forget.hpp"

namespace vorlan::dashboard {

Response DashboardApi::forget_action(const std::string& slug, const Query&, const Json& body) const {
  repo_entry_or_404(slug);
  auto confirm = body.find("confirm");
  if (confirm == body.end() || !confirm->is_string() || confirm->get_ref<const std::string&>() != slug)
    throw DashboardError(400, "confirm must be the exact slug " + quote_repr(slug));
  repoctl::ForgetResult result = repoctl::forget_repo(slug);
  if (!result.ok) {
    // The build lock words its refusal this way; everything else is the request's fault.
    bool busy = starts_with(result.message, "another index is already running for ");
    throw DashboardError(busy ? 409 : 400, result.message);
  }
  Json payload = Json::object();
  payload["ok"] = true;
  payload["message"] = result.message;
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
