#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"

namespace {

using namespace vorlan;
using namespace vorlan::git;
using namespace vorlan::testing;
using vorlan::testing::error_text;
using vorlan::testing::GitRepo;

// A gitlink entry, as a submodule leaves in the index, without a real submodule.
void add_gitlink(const GitRepo& repo, const std::string& path) {
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1234567890123456789012345678901234567890," + path});
}

TEST(GitQueries, TrackedFilesComeBackWholeAndGitlinksAreNotCounted) {
  GitRepo repo;
  EXPECT_TRUE(git_tracked_files(repo.path()).empty());
  EXPECT_EQ(tracked_blob_count(repo.path()), 0u);

  std::vector<std::string> names = {"a b.txt", "tab\there.py", "quote\"d.ts", "\xC3\xBCn\xC3\xAF.py",
                                    "line\nfeed.md", "cr\rname.txt", "160000.txt", "dir/nested.ts"};
  for (const auto& n : names) repo.write(n, "x");
  repo.commit_all();
  add_gitlink(repo, "sub");

  std::vector<std::string> listed = git_tracked_files(repo.path());
  std::vector<std::string> expected = names;
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // Every file counts, the one named after the gitlink mode included; the gitlink does not.
  EXPECT_EQ(tracked_blob_count(repo.path()), names.size());
}

TEST(GitQueries, NonUtf8PathFailsTheListingWithTheDecodingError) {
  GitRepo repo;
  repo.write("ok.py", "x");
  repo.write("bad\xFFname.py", "x");
  repo.commit_all();
  EXPECT_THROW(git_tracked_files(repo.path()), UnicodeDecodeError);
}

TEST(GitQueries, OutsideARepository) {
  TempDir dir("vorlan-norepo-");
  std::string p = dir.path().string();
  const std::string check = p + " is not a git repository (git rev-parse --is-inside-work-tree: ";
  for (auto f : std::vector<std::function<void()>>{[&] { ensure_git_repo(dir.path()); },
                                                   [&] { git_head(dir.path()); }}) {
    try {
      f();
      ADD_FAILURE() << "expected NotAGitRepositoryError";
    } catch (const NotAGitRepositoryError& e) {
      std::string m = e.what();
      EXPECT_TRUE(starts_with(m, check + "fatal: not a git repository")) << m;
      EXPECT_TRUE(ends_with(m, ")")) << m;
    }
  }
  EXPECT_TRUE(starts_with(error_text<Error>([&] { git_tracked_files(dir.path()); }),
                          p + " is not a git repository (git ls-files: fatal:"));
  EXPECT_TRUE(starts_with(error_text<Error>([&] { tracked_blob_count(dir.path()); }),
                          p + " is not a git repository (git ls-files -s: fatal:"));
  EXPECT_THROW(git_tracked_files(dir.path() / "missing"), NotAGitRepositoryError);
}

TEST(GitQueries, GitDirectoryAndBareRepositoryAreNoWorkTree) {
  GitRepo repo;
  repo.write("a.py", "x");
  repo.commit_all();
  fs::path dot_git = repo.path() / ".git";
  EXPECT_EQ(error_text<Error>([&] { ensure_git_repo(dot_git); }),
            dot_git.string() + " is not a git repository (git rev-parse --is-inside-work-tree: false)");
  EXPECT_THROW(git_head(dot_git), NotAGitRepositoryError);

  TempDir bare("vorlan-bare-");
  vorlan::testing::run_cmd({"git", "init", "-q", "--bare", bare.path().string()});
  EXPECT_THROW(ensure_git_repo(bare.path()), NotAGitRepositoryError);
  // A subdirectory of a work tree is inside it.
  repo.write("sub/b.py", "x");
  EXPECT_NO_THROW(ensure_git_repo(repo.path() / "sub"));
}

TEST(GitQueries, HeadOfARepository) {
  GitRepo repo;
  ensure_git_repo(repo.path());  // no commit needed
  try {
    git_head(repo.path());
    FAIL() << "expected NoCommitsError";
  } catch (const NotAGitRepositoryError&) {
    FAIL() << "a repository without commits is still a repository";
  } catch (const NoCommitsError& e) {
    EXPECT_TRUE(starts_with(e.what(), repo.path().string() + " has no commits yet (git rev-parse HEAD: "))
        << e.what();
  }
  repo.write("a.py", "x");
  repo.commit_all();
  std::string head = git_head(repo.path());
  EXPECT_EQ(head, strip(repo.git({"rev-parse", "HEAD"})));
  EXPECT_EQ(head.size(), 40u);
}

}  // namespace
