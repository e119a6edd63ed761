/*
 * Checks slug normalisation, the paths below the data directory and the dashboard port. Paths and
 * port follow the process environment at the time of the call, so the tests change a variable
 * between two calls and expect a new result.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorlan/common/error.hpp"
#include "vorlan/config/config.hpp"

namespace fs = std::filesystem;

namespace vorlan::config {
namespace {

TEST(Config, RepoSlugNormalisesToOneSafeComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Repo", "my-repo"}, {"a//b::c", "a-b-c"}, {"..hidden.", "hidden"}, {"--x--", "x"},
      {"v1.2_beta", "v1.2_beta"}, {"caf\xc3\xa9", "caf"}, {"../..", "-"}};
  for (auto [in, want] : cases) {
    // A dash in the table marks an input that must be refused, because no usable character is
    // left.
    if (std::string(want) == "-") {
      EXPECT_THROW(repo_slug(in), InvalidArgumentError) << in;
    } else {
      EXPECT_EQ(repo_slug(in), want) << in;
      // A slug must map to itself, or looking up a stored one would miss it.
      EXPECT_EQ(repo_slug(repo_slug(in)), want);
    }
  }
  for (const char* bad : {"", ".", "..", "///", "-.-"}) EXPECT_THROW(repo_slug(bad), InvalidArgumentError) << bad;
  EXPECT_THROW(repo_slug(std::string(101, 'a')), InvalidArgumentError);
  EXPECT_EQ(repo_slug(std::string(100, 'a')).size(), 100u);
}

TEST(Config, PathsFollowTheDataDirectory) {
  ::setenv("VORLAN_DATA_DIR", "/tmp/vd", 1);
  EXPECT_EQ(data_dir(), "/tmp/vd");
  EXPECT_EQ(index_dir("s"), fs::path("/tmp/vd/scip") / PROJECT / "s" / BRANCH);
  EXPECT_EQ(index_dir("s", fs::path("/r")), fs::path("/r/scip") / PROJECT / "s" / BRANCH);
  EXPECT_NE(index_lockfile("s"), index_launchfile("s"));
  EXPECT_NE(index_launchfile("s"), index_log("s"));
  ::setenv("VORLAN_DATA_DIR", "", 1);
  ::setenv("XDG_DATA_HOME", "/x", 1);
  // An empty VORLAN_DATA_DIR counts as not set, so the path falls back to XDG_DATA_HOME with
  // `vorlan` appended.
  EXPECT_EQ(data_dir(), "/x/vorlan");
  ::unsetenv("VORLAN_DATA_DIR");
}

TEST(Config, DashboardPortFromEnvironment) {
  ::unsetenv("VORLAN_DASHBOARD_PORT");
  EXPECT_EQ(dashboard_port(), 6080);
  ::setenv("VORLAN_DASHBOARD_PORT", "7001", 1);
  EXPECT_EQ(dashboard_port(), 7001);
  ::setenv("VORLAN_DASHBOARD_PORT", "70000", 1);
  // 70000 is above the highest port, 65535, and is refused.
  EXPECT_THROW(dashboard_port(), InvalidArgumentError);
  ::unsetenv("VORLAN_DASHBOARD_PORT");
}

}  // namespace
}  // namespace vorlan::config
