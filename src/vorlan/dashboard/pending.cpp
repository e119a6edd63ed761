// The unified search needs the Zoekt client and hybrid search, which this
// build does not hold yet: it answers through the error contract (500 with
// the error's text).
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {
namespace {

[[noreturn]] void search_not_built() {
  throw Error("the unified search is not part of this build yet");
}

}  // namespace

Response DashboardApi::search(const Query&, const Json&) const { search_not_built(); }

}  // namespace vorlan::dashboard
