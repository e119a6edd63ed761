/*
 * Checks the steps around a zoekt build: the command line, the reading of its output, the shard
 * files it leaves and the zoekt.name setting that names them. An index run pins the name in the
 * repository's git config, builds into the .zoekt directory under the data root, then compares the
 * reported file count with git's. Sweeping and removal find shards again by file name alone, so
 * much of the testing is about which names belong to a slug. The last test joins these steps with
 * the real program on PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::indexer;
using namespace vorlan::testing;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

// Follows the "9 of 10" part of the coverage warning, hence the leading space.
const std::string TAIL =
    " git-tracked files \xE2\x80\x94 searchCode results will be incomplete. Large files (>2MB) and binaries "
    "are skipped by design; a larger gap suggests a problem.";

TEST(Zoekt, IndexCommand) {
  EXPECT_EQ(detail::zoekt_index_cmd("/data/.zoekt", "/src/app"),
            (std::vector<std::string>{"zoekt-git-index", "-index", "/data/.zoekt", "-incremental=false",
                                      "-submodules=false", "/src/app"}));
}

TEST(Zoekt, ReportedCountAndCoverageWarning) {
  EXPECT_EQ(detail::parse_indexed_file_count("2024/01/01 attempting to index 12 total files\n"), 12u);
  // With two well-formed counts the first wins.
  EXPECT_EQ(detail::parse_indexed_file_count("attempting to index 12 total files; attempting to index 40 total files"),
            12u);
  // A phrase without a number is passed over and the search goes on, so the later 7 is found.
  EXPECT_EQ(detail::parse_indexed_file_count("attempting to index x total files, attempting to index 7 total files"),
            7u);
  // The wording must match exactly: the third text lacks "total" and the last has two spaces
  // before its number.
  for (std::string_view none : {"", "indexed 12 files", "attempting to index 12 files", "attempting to index  3 total files"})
    EXPECT_EQ(detail::parse_indexed_file_count(none), std::nullopt) << none;

  struct Case {
    std::uint64_t expected;
    std::string output;
    std::optional<std::string> warning;
  };
  // Only a count below the expected one warns: 9 of 10 does, 11 of 10 does not. Output without a
  // count gives no warning however many files were expected, since there is nothing to compare.
  std::vector<Case> cases = {
      {10, "attempting to index 10 total files", std::nullopt},
      {10, "attempting to index 11 total files", std::nullopt},
      {10, "attempting to index 9 total files", "warning: app indexed 9 of 10" + TAIL},
      {1000000, "no count line at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::coverage_shortfall_warning("app", c.expected, c.output), c.warning) << c.output;
  }
}

// Each file the build names as left out for an unreadable blob becomes one
// warning naming it, whatever its path holds; other lines are not relayed.
TEST(Zoekt, FilesLeftOutForAnUnreadableBlobAreNamed) {
  // The second path itself contains the separator text, so it must be cut at the last occurrence;
  // cutting at the first would report just "odd". The quoted name is passed on as printed, with
  // its backslash. The line about previous shards also says "missing object" but names no file, so
  // it yields nothing.
  const std::string output =
      "2024/01/01 00:00:00 attempting to index 4 total files\n"
      "2024/01/01 00:00:00 skipping docs/a b.md: git cannot read its blob 1234 (missing object)\n"
      "2024/01/01 00:00:00 skipping odd: git cannot read its blob : x.txt: git cannot read its blob 5678"
      " (missing object)\n"
      "2024/01/01 00:00:00 skipping 'tab\\tname': git cannot read its blob 9abc (missing object)\n"
      "2024/01/01 00:00:00 not reusing the previous shards: missing object\n"
      "2024/01/01 00:00:00 finished shard /d/app_v16.00000.zoekt\n";
  const std::string tail = " \xE2\x80\x94 its blob is not in this clone";
  EXPECT_EQ(detail::unreadable_blob_warnings("app", output),
            (std::vector<std::string>{"warning: app: search leaves out docs/a b.md" + tail,
                                      "warning: app: search leaves out odd: git cannot read its blob : x.txt" + tail,
                                      "warning: app: search leaves out 'tab\\tname'" + tail}));
  EXPECT_TRUE(detail::unreadable_blob_warnings("app", "attempting to index 3 total files\n").empty());
}

TEST(Zoekt, ShardNamesOfASlug) {
  struct Case {
    std::string slug, name;
    bool shard, tmp;
  };
  // A shard is the slug, _v, digits, a dot, digits and .zoekt; a temporary adds .tmp, with or
  // without a number before it. api_v2_v7.00000.zoekt is not api's, because "2_v7" is not a plain
  // version number; it fits the slug api_v2. Characters such as * and ? in a slug stand for
  // themselves, so a*b does not match axxb.
  std::vector<Case> cases = {
      {"api", "api_v7.00003.zoekt", true, false},
      {"api", "api_v7.00003.zoekt.41.tmp", false, true},
      {"api", "api_v7.00003.zoekt.tmp", false, true},
      {"api", "api_v7.00003.zoekttmp", false, false},
      {"api", "api-gateway_v7.00000.zoekt", false, false},
      {"api", "api_v2_v7.00000.zoekt", false, false},
      {"api", "api_v2_v7.00000.zoekt.5.tmp", false, false},
      {"api", "api.zoekt", false, false},
      {"api", "API_v7.00003.zoekt", false, false},
      {"api", "api_v.00003.zoekt", false, false},
      {"api", "api_v7.zoekt", false, false},
      {"api", "api_v7.00003.zoekt.bak", false, false},
      {"a*b", "a*b_v1.2.zoekt", true, false},
      {"a*b", "axxb_v1.2.zoekt", false, false},
      {"a?[b", "a?[b_v1.2.zoekt.9.tmp", false, true},
      {"a?[b", "ax[b_v1.2.zoekt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_zoekt_shard_name(c.slug, c.name), c.shard) << c.name;
    EXPECT_EQ(is_zoekt_tmp_shard_name(c.slug, c.name), c.tmp) << c.name;
  }
}

// Gives each test its own data root. The .zoekt directory is not made up front, so a test can also
// see what happens when it is absent; the first touch creates it.
class ShardDir : public ::testing::Test {
 protected:
  fs::path dir() const { return root_.path() / ".zoekt"; }
  void touch(const std::string& name) const { put_file(dir() / name, "x"); }
  TempDir root_{"vorlan-root-"};
};

TEST_F(ShardDir, SweepAndRemovalKeepToTheirSlug) {
  EXPECT_TRUE(detail::sweep_zoekt_tmp_orphans("api", root_.path()).empty());
  EXPECT_TRUE(detail::remove_zoekt_shards("api", root_.path()).empty());
  EXPECT_FALSE(fs::exists(dir()));  // nothing is created

  // The first three names belong to api: one finished shard and two temporaries. The other four
  // must survive both calls.
  for (const char* n : {"api_v7.00003.zoekt", "api_v7.00003.zoekt.41.tmp", "api_v7.00003.zoekt.tmp",
                        "api-gateway_v7.00000.zoekt", "api_v2_v7.00000.zoekt", "api_v2_v7.00000.zoekt.5.tmp",
                        "api.zoekt"})
    touch(n);
  fs::create_directories(dir() / "sub");
  // The name would match, but neither call looks into subdirectories.
  put_file(dir() / "sub" / "api_v1.00000.zoekt.tmp", "x");

  // The sweep has to run first here: removal takes temporaries as well, and would leave it nothing
  // to find.
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("api", root_.path()),
            (std::vector<fs::path>{dir() / "api_v7.00003.zoekt.41.tmp", dir() / "api_v7.00003.zoekt.tmp"}));
  EXPECT_EQ(detail::remove_zoekt_shards("api", root_.path()), std::vector<fs::path>{dir() / "api_v7.00003.zoekt"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"api-gateway_v7.00000.zoekt", "api.zoekt", "api_v2_v7.00000.zoekt",
                                            "api_v2_v7.00000.zoekt.5.tmp", "sub"}));
  EXPECT_TRUE(fs::exists(dir() / "sub" / "api_v1.00000.zoekt.tmp"));
}

TEST_F(ShardDir, SweepPassesOverWhatItCannotRemove) {
  // A directory cannot be unlinked, whoever runs the test.
  fs::create_directories(dir() / "app_v1.00000.zoekt.1.tmp");
  touch("app_v1.00000.zoekt.2.tmp");
  // The entry that could not be removed neither stops the sweep nor appears in its result, which
  // lists only what is really gone.
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("app", root_.path()),
            std::vector<fs::path>{dir() / "app_v1.00000.zoekt.2.tmp"});
  EXPECT_TRUE(fs::exists(dir() / "app_v1.00000.zoekt.1.tmp"));
}

TEST_F(ShardDir, RemovalAlsoTakesStrandedTemporariesAndReportsRealFailures) {
  touch("app_v16.00000.zoekt");
  touch("app_v16.00001.zoekt");
  touch("app_v16.00001.zoekt.77.tmp");
  EXPECT_EQ(detail::remove_zoekt_shards("app", root_.path()),
            (std::vector<fs::path>{dir() / "app_v16.00000.zoekt", dir() / "app_v16.00001.zoekt",
                                   dir() / "app_v16.00001.zoekt.77.tmp"}));
  EXPECT_TRUE(fs::is_empty(dir()));

  touch("app_v16.00000.zoekt");
  // A directory under a shard's name cannot be unlinked, which makes the second of three removals
  // fail.
  fs::create_directories(dir() / "app_v16.00001.zoekt");
  touch("app_v16.00002.zoekt");
  // Unlike the sweep, removal throws. It works in name order and stops at the failure, so 00000 is
  // gone and 00002 is still there.
  EXPECT_THROW(detail::remove_zoekt_shards("app", root_.path()), Error);
  EXPECT_FALSE(fs::exists(dir() / "app_v16.00000.zoekt"));  // removed before the failure
  EXPECT_TRUE(fs::exists(dir() / "app_v16.00002.zoekt"));
}

TEST_F(ShardDir, DefaultRootIsTheDataDirectory) {
  ScopedEnv data("VORLAN_DATA_DIR", root_.path().string());
  touch("app_v16.00000.zoekt");
  EXPECT_EQ(detail::remove_zoekt_shards("app"), std::vector<fs::path>{dir() / "app_v16.00000.zoekt"});
}

TEST(ZoektPin, PinAndUnpin) {
  GitRepo repo;
  detail::pin_zoekt_repo_name(repo.path(), "my-app");
  EXPECT_EQ(strip(repo.git({"config", "--get", "zoekt.name"})), "my-app");
  detail::pin_zoekt_repo_name(repo.path(), "renamed");
  EXPECT_EQ(strip(repo.git({"config", "--get", "zoekt.name"})), "renamed");
  detail::unpin_zoekt_repo_name(repo.path());
  // git config --get exits with 1 when the key is absent, which shows that unpinning removed the
  // setting and did not just empty it.
  auto r = vorlan::testing::run_cmd({"git", "-C", repo.path().string(), "config", "--get", "zoekt.name"});
  EXPECT_EQ(r.status, 1);
  // Absent key, vanished directory, no git at all: all quiet.
  EXPECT_EQ(detail::unpin_zoekt_repo_name(repo.path()), std::nullopt);
  EXPECT_EQ(detail::unpin_zoekt_repo_name(repo.path() / "gone"), std::nullopt);
  vorlan::testing::FakePrograms no_git;
  no_git.missing("git");
  EXPECT_EQ(detail::unpin_zoekt_repo_name(repo.path()), std::nullopt);
  // Without git, pinning is an error, as the build depends on the name, while unpinning just has
  // nothing to report.
  EXPECT_THROW(detail::pin_zoekt_repo_name(repo.path(), "x"), MissingBinaryError);
}

// A work tree git would wait on keeps its setting, and the removal says why
// instead of waiting: damage its files show is found before git is asked,
// and a git that waits on what they do not show (a FIFO an include names)
// is ended at its time limit without leaving its config.lock behind.
TEST(ZoektPin, AWorkTreeGitWouldWaitOnKeepsItsSettingAndSaysWhy) {
  GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit_all();
  detail::pin_zoekt_repo_name(repo.path(), "app");
  const fs::path git_dir = repo.path() / ".git";
  TempDir elsewhere("vorlan-include-");
  const fs::path include = elsewhere.path() / "included";
  // Set while the included file does not exist yet, which git ignores. Once the FIFO is there, a
  // git command that reads this config would block on it.
  repo.git({"config", "include.path", include.string()});
  ASSERT_EQ(::mkfifo(include.c_str(), 0644), 0);
  EXPECT_EQ(without_waiting_on({include},
                               [&] { return detail::unpin_zoekt_repo_name(repo.path(), std::chrono::milliseconds(300)); }),
            "git config --unset zoekt.name in " + repo.path().string() + " did not end within 300 ms");
  // git writes its config through config.lock, and a lock left behind would make later config
  // writes fail.
  EXPECT_FALSE(fs::exists(git_dir / "config.lock"));
  // Read as a plain file, because asking git would open the FIFO again.
  EXPECT_NE(read_file(git_dir / "config").find("name = app"), std::string::npos);

  // HEAD is now a FIFO as well. The expected text names HEAD and not a time limit, so the damage
  // was found before git was started.
  fs::remove(git_dir / "HEAD");
  ASSERT_EQ(::mkfifo((git_dir / "HEAD").c_str(), 0644), 0);
  EXPECT_EQ(without_waiting_on({git_dir / "HEAD", include}, [&] { return detail::unpin_zoekt_repo_name(repo.path()); }),
            repo.path().string() + " is not a git repository (" + (git_dir / "HEAD").string() +
                " is a FIFO, not a regular file)");
}

TEST(ZoektPin, FailingPinNamesTheStep) {
  TempDir dir("vorlan-norepo-");
  try {
    detail::pin_zoekt_repo_name(dir.path(), "app");
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    // Only the start is compared: the step and its command are fixed, while what follows is git's
    // own wording.
    EXPECT_TRUE(starts_with(e.what(), "git config zoekt.name failed (git -C " + dir.path().string() +
                                          " config zoekt.name app):"))
        << e.what();
  }
}

// The build as an index run makes it, with the zoekt-git-index on PATH (the
// stand-in from the build tree under CTest).
TEST(ZoektBuild, PinnedBuildCoversTheTrackedFiles) {
  // getenv returns null when PATH is unset, and a null must not be turned into a string.
  if (!find_program("zoekt-git-index", std::getenv("PATH") ? std::getenv("PATH") : ""))
    GTEST_SKIP() << "zoekt-git-index is not on PATH (run through ctest, or ./setup.sh)";
  GitRepo repo;
  repo.write("a.py", "print(1)\n");
  repo.write("dir/b b.ts", "export {}\n");
  repo.write("c.md", "# c\n");
  repo.commit_all();
  // Mode 160000 is a submodule entry, which points to a commit and not to a blob. It must not be
  // counted, so three files are expected, not four.
  repo.git({"update-index", "--add", "--cacheinfo", "160000,1234567890123456789012345678901234567890,sub"});
  repo.git({"commit", "-q", "-m", "submodule"});
  TempDir root("vorlan-root-");
  fs::path shards = config::zoekt_dir(root.path());
  fs::create_directories(shards);
  put_file(shards / "app_v16.00000.zoekt.123.tmp", "stranded");

  // The pin must come before the build, which takes the shard's name app from it.
  detail::pin_zoekt_repo_name(repo.path(), "app");
  std::size_t expected = git::tracked_blob_count(git::list_index(repo.path()));
  EXPECT_EQ(expected, 3u);
  StepResult r = detail::run(detail::zoekt_index_cmd(shards, repo.path()), repo.path(), "zoekt-git-index");
  EXPECT_EQ(detail::parse_indexed_file_count(r.stderr_text), expected) << r.stderr_text;
  EXPECT_EQ(detail::coverage_shortfall_warning("app", expected, r.stderr_text), std::nullopt);
  EXPECT_TRUE(fs::exists(shards / "app_v16.00000.zoekt"));
  // The stranded temporary outlived the build, and being the only one swept, it shows that the
  // build left none of its own.
  EXPECT_EQ(detail::sweep_zoekt_tmp_orphans("app", root.path()),
            std::vector<fs::path>{shards / "app_v16.00000.zoekt.123.tmp"});
  EXPECT_EQ(detail::remove_zoekt_shards("app", root.path()), std::vector<fs::path>{shards / "app_v16.00000.zoekt"});

  // A repository without a commit fails the required build.
  GitRepo empty;
  EXPECT_THROW(detail::run(detail::zoekt_index_cmd(shards, empty.path()), empty.path(), "zoekt-git-index"),
               IndexingError);
}

}  // namespace
