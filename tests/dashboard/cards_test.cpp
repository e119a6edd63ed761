// The repository cards of the real dashboard over repositories indexed by the
// real `vorlan index`: freshness follows HEAD at once in every layout git
// has for it, read without starting git for each card; a failed run's card
// carries the recorded cause.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"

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

// Damage where a card reads a file (a FIFO, a device, an endless file in
// place of a repository's HEAD, configuration or ref, or of the index's own
// pointer, metadata or launch record) is that card's alone: the list answers
// at once, the damaged card shows what it could not read as unknown (the
// pointer: no freshness at all), the other card is as it was, and nothing is
// handed to git, which would wait on a FIFO too.
TEST_F(Cards, DamagedFilesAreTheirCardsAloneAndNeverWaitedOn) {
  const fs::path other = make_repo("other");
  ASSERT_EQ(index(repo_, tools()).status, 0);
  ASSERT_EQ(index(other, tools()).status, 0);
  start();
  const fs::path g = repo_ / ".git";
  const fs::path snapshots = config::index_dir("app", data());
  ASSERT_TRUE(fs::exists(snapshots / "current"));
  const std::string live(strip(read_file(snapshots / "current")));
  const fs::path metadata = snapshots / (live.substr(0, live.size() - 3) + ".metadata.json");
  const fs::path launch_record = config::index_launchfile("app", data());
  git(repo_, {"pack-refs", "--all"});  // the branch now only in packed-refs
  git(other, {"pack-refs", "--all"});

  struct Damage {
    std::string what;
    fs::path file;
    bool endless = false;  // a link to /dev/zero instead of a FIFO
    Json freshness;        // of the damaged card
  };
  const Damage damages[] = {
      {"HEAD an endless file", g / "HEAD", true, "unknown"},
      {"a FIFO as HEAD", g / "HEAD", false, "unknown"},
      {"a FIFO as the configuration", g / "config", false, "unknown"},
      {"a FIFO as commondir", g / "commondir", false, "unknown"},
      {"a FIFO as packed-refs", g / "packed-refs", false, "unknown"},
      {"a FIFO as the branch's loose ref", g / "refs" / "heads" / "main", false, "unknown"},
      {"a FIFO as the snapshot's metadata", metadata, false, "unknown"},
      {"a FIFO as the snapshot pointer", snapshots / "current", false, nullptr},
      {"a FIFO as the launch record", launch_record, false, "fresh"},
  };
  git_starts();
  for (const Damage& d : damages) {
    std::optional<std::string> kept;
    if (fs::exists(d.file)) kept = read_file(d.file);
    fs::remove(d.file);
    if (d.endless) {
      fs::create_symlink("/dev/zero", d.file);
    } else {
      fs::create_directories(d.file.parent_path());
      ASSERT_EQ(::mkfifo(d.file.c_str(), 0644), 0) << d.what;
    }
    testing::Reply r = exchange(dash_->port(), request("GET", "/api/repos", {host()}));
    EXPECT_EQ(r.status, 200) << d.what << ": " << r.body;
    Json list = Json::parse(r.body, nullptr, false);
    std::map<std::string, Json> freshness;
    if (list.is_object() && list["repos"].is_array())
      for (const Json& c : list["repos"])
        freshness[c["slug"].get<std::string>()] =
            c["freshness"].is_object() ? c["freshness"]["freshness"] : Json(nullptr);
    EXPECT_EQ(freshness["app"], d.freshness) << d.what << ": " << r.body;
    EXPECT_EQ(freshness["other"], "fresh") << d.what << ": " << r.body;
    EXPECT_EQ(git_starts(), std::vector<std::string>{}) << d.what << ": the damage was handed to git";
    fs::remove(d.file);
    if (kept) vorlan::testing::put_file(d.file, *kept);
  }
  // The pointer damaged, the detail page names it.
  fs::remove(snapshots / "current");
  ASSERT_EQ(::mkfifo((snapshots / "current").c_str(), 0644), 0);
  testing::Reply detail = exchange(dash_->port(), request("GET", "/api/repos/app", {host()}));
  EXPECT_EQ(detail.status, 500) << detail.body;
  EXPECT_EQ(detail.body, testing::err_json((snapshots / "current").string() + " is a FIFO, not a regular file"));
  fs::remove(snapshots / "current");
  vorlan::testing::put_file(snapshots / "current", live);
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");
}

// Where nothing can be written, what is indexed can still be seen: a
// dashboard started on a read-only data directory, or on a full one, answers
// the cards, the overview, the detail and a search as it does once the
// directory can be written again.
TEST_F(Cards, AReadOnlyOrFullDataDirectoryStillShowsTheCardsAndSearches) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full data directory" : "a read-only data directory");
    fs::remove_all(data());
    fs::create_directories(data());
    std::optional<vorlan::testing::PrivateMounts> mounts(std::in_place);
    if (!mounts->ok()) GTEST_SKIP() << "this system permits no mount namespace of a test's own";
    if (full) ASSERT_TRUE(mounts->small_file_system(data(), 16 << 20));
    ASSERT_EQ(index(repo_, tools()).status, 0);
    if (full) {
      vorlan::testing::fill_file_system(data());
    } else {
      ASSERT_TRUE(mounts->read_only(data()));
    }
    auto answers = [&] {
      start();
      std::vector<Json> got = {get("/api/repos"), get("/api/overview"), get("/api/repos/app"),
                               get("/api/search?q=main")};
      got.back().erase("elapsedMs");
      dash_.reset();
      return got;
    };
    const std::vector<Json> unwritable = answers();
    if (full) {
      fs::remove(data() / "fill");
    } else {
      mounts.reset();
    }
    const std::vector<Json> writable = answers();
    ASSERT_EQ(writable[0]["repos"].size(), 1u) << writable[0].dump();
    ASSERT_EQ(writable[3]["lexical"]["total"], 1) << writable[3].dump();
    EXPECT_EQ(unwritable, writable);
  }
}

// Nothing indexed yet and nothing to be written: a search finds nothing, and
// says no more (the lexical service needs no shard directory to answer).
TEST_F(Cards, ASearchOfAReadOnlyDataDirectoryWithNothingIndexedFindsNothing) {
  fs::create_directories(data());
  vorlan::testing::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << "this system permits no mount namespace of a test's own";
  ASSERT_TRUE(mounts.read_only(data()));
  start();
  Json found = get("/api/search?q=main");
  found.erase("elapsedMs");
  EXPECT_EQ(found, Json::parse(R"({"query": "main", "repo": null, "scoped": false,
                                   "lexical": {"hits": [], "total": 0, "totalIsLowerBound": false, "truncated": false},
                                   "semantic": null, "symbols": null})"));
  EXPECT_TRUE(fs::is_empty(data()));
}

// A packed-refs of many refs (a repository with hundreds of thousands of
// tags) is read once, not on every poll of the cards, and read anew when git
// replaces it.
TEST_F(Cards, PackedRefsAreReadOnceUntilGitReplacesThem) {
  const std::string indexed = git(repo_, {"rev-parse", "HEAD"});
  std::string tags;
  for (int i = 0; i < 20000; ++i) tags += indexed + " refs/tags/t" + std::to_string(100000 + i) + "\n";
  ASSERT_EQ(index(repo_, tools()).status, 0);
  git(repo_, {"pack-refs", "--all"});
  const fs::path packed = repo_ / ".git" / "packed-refs";
  {
    std::ofstream(packed, std::ios::app) << tags;
  }
  start();
  git_starts();
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");

  // Every read of the file from now on is an event on this watch.
  FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), packed.c_str(), IN_ACCESS), 0);
  auto reads = [&] {
    int n = 0;
    char buf[4096];
    for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;) n += static_cast<int>(got / sizeof(inotify_event));
    return n;
  };
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");
  EXPECT_EQ(reads(), 0) << "packed-refs was read again";

  commit(repo_);
  git(repo_, {"pack-refs", "--all"});  // a new packed-refs, with the moved branch
  EXPECT_EQ(card("app")["freshness"]["freshness"], "stale");
  git(repo_, {"reset", "-q", "--hard", indexed});
  git(repo_, {"pack-refs", "--all"});
  EXPECT_EQ(card("app")["freshness"]["freshness"], "fresh");
  EXPECT_EQ(git_starts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlan::dashboard
