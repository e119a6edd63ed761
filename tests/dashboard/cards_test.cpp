// The repository cards of the real dashboard over repositories indexed by the
// real `vorlan index`: freshness follows HEAD at once in every layout git
// has for it, read without starting git for each card; a failed run's card
// carries the recorded cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::Dashboard;
using testing::exchange;
using testing::request;
using vorlan::testing::run_cmd;

class Cards : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(wrapped());
    // git as the dashboard finds it: the real one, each start written down.
    vorlan::testing::make_script(wrapped(), "git",
                                  "echo \"$@\" >> '" + git_log().string() + "'\nexec /usr/bin/git \"$@\"\n");
    repo_ = make_repo("app");
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path wrapped() const { return dir_.path() / "wrapped"; }
  fs::path git_log() const { return dir_.path() / "git-starts.log"; }
  std::string tools() const { return vorlan::testing::build_bin().string() + ":/usr/bin:/bin"; }

  // Runs git in `repo`; its output.
  std::string git(const fs::path& repo, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
    vorlan::testing::CmdResult r = run_cmd(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return std::string(strip(r.out));
  }
  fs::path make_repo(const std::string& name) const {
    fs::path repo = dir_.path() / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    vorlan::testing::put_file(repo / "main.c", "int main(void) { return 0; }\n");
    commit(repo);
    return repo;
  }
  void commit(const fs::path& repo) const {
    std::ofstream(repo / "main.c", std::ios::app) << "/* more */\n";
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "change"});
  }
  // `vorlan index` as a user runs it; its exit status and output.
  vorlan::testing::CmdResult index(const fs::path& repo, const std::string& path_env) const {
    return run_cmd({(vorlan::testing::build_bin() / "vorlan").string(), "index", repo.string(), "--no-scip",
                    "--no-semantic"},
                   {}, {"VORLAN_DATA_DIR=" + data().string(), "PATH=" + path_env});
  }
  void start() {
    dash_ = std::make_unique<Dashboard>(data(), testing::free_port(), std::vector<std::string>{"--no-open"},
                                        std::map<std::string, std::string>{{"PATH", wrapped().string() + ":" + tools()}});
    ASSERT_FALSE(dash_->banner().empty()) << dash_->err();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(dash_->port()); }
  Json get(const std::string& target) const {
    testing::Reply r = exchange(dash_->port(), request("GET", target, {host()}));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json card(const std::string& slug) const {
    Json list = get("/api/repos");
    for (const Json& c : list["repos"])
      if (c["slug"] == slug) return c;
    ADD_FAILURE() << "no card for " << slug << " in " << list.dump();
    return nullptr;
  }
  // The git commands started since the last call.
  std::vector<std::string> git_starts() const {
    std::vector<std::string> out;
    std::ifstream in(git_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(git_log());
    return out;
  }

  TempDir dir_{"vorlan-dashboard-cards-"};
  fs::path repo_;
  std::unique_ptr<Dashboard> dash_;
};

TEST_F(Cards, FreshnessFollowsHeadAtOnceInEveryLayoutWithoutStartingGit) {
  ASSERT_EQ(index(repo_, tools()).status, 0);
  start();
  const std::string indexed = git(repo_, {"rev-parse", "HEAD"});
  auto expect_card = [&](const std::string& freshness, const std::string& layout) {
    Json c = card("app");
    EXPECT_EQ(c["freshness"]["freshness"], freshness) << layout << ": " << c.dump();
    EXPECT_EQ(c["freshness"]["commit"], indexed) << layout;
    EXPECT_EQ(git_starts(), std::vector<std::string>{}) << layout << ": the cards started git";
  };
  git_starts();
  expect_card("fresh", "a branch as a loose ref");

  commit(repo_);
  expect_card("stale", "a new commit");
  git(repo_, {"reset", "-q", "--hard", indexed});
  expect_card("fresh", "the branch reset to the indexed commit");

  git(repo_, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo_ / ".git" / "refs" / "heads" / "main"));
  expect_card("fresh", "a packed branch");
  commit(repo_);
  expect_card("stale", "a commit on a packed branch");
  git(repo_, {"reset", "-q", "--hard", indexed});

  git(repo_, {"checkout", "-q", "--detach"});
  expect_card("fresh", "a detached HEAD");
  commit(repo_);
  expect_card("stale", "a commit on a detached HEAD");

  git(repo_, {"checkout", "-q", "main"});
  git(repo_, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  git(repo_, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  expect_card("fresh", "HEAD through a symbolic ref to the branch");
  commit(repo_);  // moves main through the alias
  expect_card("stale", "a commit through the symbolic ref");
}

TEST_F(Cards, ALinkedWorktreeIsReadThroughItsGitFile) {
  fs::path tree = dir_.path() / "feature";
  git(repo_, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  ASSERT_TRUE(fs::is_regular_file(tree / ".git"));
  ASSERT_EQ(index(tree, tools()).status, 0);
  start();
  const std::string indexed = git(tree, {"rev-parse", "HEAD"});
  git_starts();
  EXPECT_EQ(card("feature")["freshness"]["freshness"], "fresh");
  commit(repo_);  // a commit on the main work tree leaves the feature branch as it was
  EXPECT_EQ(card("feature")["freshness"]["freshness"], "fresh");
  commit(tree);
  Json c = card("feature");
  EXPECT_EQ(c["freshness"]["freshness"], "stale") << c.dump();
  EXPECT_EQ(c["freshness"]["commit"], indexed);
  EXPECT_EQ(git_starts(), std::vector<std::string>{});
  git(repo_, {"pack-refs", "--all"});
  EXPECT_EQ(card("feature")["freshness"]["freshness"], "stale") << "the branch packed in the common directory";
}

TEST_F(Cards, LayoutsOnlyGitCanReadAreAskedOfGit) {
  ASSERT_EQ(index(repo_, tools()).status, 0);
  start();
  git_starts();
  // A work tree placed by core.worktree.
  git(repo_, {"config", "core.worktree", repo_.string()});
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");
  EXPECT_NE(git_starts(), std::vector<std::string>{}) << "git was asked";
  git(repo_, {"config", "--unset", "core.worktree"});
  // A HEAD naming a branch without commits: only git can tell, and it fails.
  git(repo_, {"symbolic-ref", "HEAD", "refs/heads/unborn"});
  EXPECT_EQ(card("app")["freshness"]["freshness"], "unknown");
}

TEST_F(Cards, AFailedRunShowsItsCause) {
  // Without the lexical indexer on PATH the run fails.
  vorlan::testing::CmdResult r = index(repo_, "/usr/bin:/bin");
  ASSERT_NE(r.status, 0) << r.out;
  start();
  Json c = card("app");
  EXPECT_EQ(c["status"], "failed") << c.dump();
  ASSERT_TRUE(c["failure"].is_string()) << c.dump();
  EXPECT_NE(c["failure"].get<std::string>().find("zoekt-git-index"), std::string::npos) << c.dump();
  EXPECT_TRUE(starts_with(c["recovery"].get<std::string>(), "fix the cause above")) << c.dump();
  Json d = get("/api/repos/app");
  ASSERT_TRUE(d["failureLog"].is_string()) << d.dump();
  EXPECT_NE(d["failureLog"].get<std::string>().find("zoekt-git-index"), std::string::npos) << d.dump();

  ASSERT_EQ(index(repo_, tools()).status, 0);
  c = card("app");
  EXPECT_EQ(c["status"], "indexed");
  EXPECT_EQ(c["failure"], nullptr);
  EXPECT_EQ(get("/api/repos/app")["failureLog"], nullptr);
}

}  // namespace
}  // namespace vorlan::dashboard
