/*
 * Runs the git queries against real repositories made for each test and compares the answers with
 * what git itself reports. The first group covers the index listing, the work-tree check and the
 * head commit, including the exact wording of errors. The second asks which paths git ignores,
 * where a failure must give an empty answer instead of an exception. Fake programs stand in for
 * git only where a missing or hanging git has to be simulated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/git/git.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::git;
using namespace vorlan::testing;
using vorlan::testing::error_text;
using vorlan::testing::GitRepo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A gitlink entry, as a submodule leaves in the index, without a real submodule.
void add_gitlink(const GitRepo& repo, const std::string& path) {
  // Mode 160000 marks a gitlink. The commit id is made up, which works because git records such an
  // entry without looking for the commit in this repository.
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1234567890123456789012345678901234567890," + path});
}

std::vector<std::string> paths_of(const std::vector<IndexEntry>& index) {
  std::vector<std::string> paths;
  for (const IndexEntry& e : index) paths.push_back(e.path);
  return paths;
}

TEST(GitQueries, IndexEntriesComeBackWholeAndGitlinksAreNotCounted) {
  GitRepo repo;
  // A new repository has no index entries, and that is an empty list, not an error.
  EXPECT_TRUE(list_index(repo.path()).empty());
  EXPECT_EQ(tracked_blob_count(list_index(repo.path())), 0u);

  // Tabs, quotes, line breaks and non-ASCII letters are what git quotes in its plain output, so
  // they come back whole only if names are read unquoted. "160000.txt" would mislead a count that
  // looks for the gitlink mode anywhere in the line.
  std::vector<std::string> names = {"a b.txt", "tab\there.py", "quote\"d.ts", "\xC3\xBCn\xC3\xAF.py",
                                    "line\nfeed.md", "cr\rname.txt", "160000.txt", "dir/nested.ts"};
  for (const auto& n : names) repo.write(n, "x");
  repo.commit_all();
  add_gitlink(repo, "sub");

  const std::vector<IndexEntry> index = list_index(repo.path());
  std::vector<std::string> expected = names;
  expected.push_back("sub");
  // Both lists are sorted, so this test checks which paths are listed and not their order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sorted = paths_of(index);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  // All files hold the same "x", so one object id serves for all of them. strip() removes the
  // newline after git's output.
  const std::string blob_x(strip(repo.git({"hash-object", "a b.txt"})));
  for (const IndexEntry& e : index) {
    EXPECT_EQ(e.stage, 0) << e.path;
    if (e.path == "sub") {
      EXPECT_EQ(e, (IndexEntry{"160000", "1234567890123456789012345678901234567890", 0, "sub"}));
    } else {
      EXPECT_EQ(e.mode, "100644") << e.path;
      EXPECT_EQ(e.object, blob_x) << e.path;
    }
  }
  // Every file counts, the one named after the gitlink mode included; the gitlink does not.
  EXPECT_EQ(tracked_blob_count(index), names.size());
}

TEST(GitQueries, AnUnmergedPathIsListedOncePerStage) {
  GitRepo repo;
  repo.write("c.py", "base\n");
  repo.write("link-target.py", "x");
  repo.commit_all();
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("c.py", "other\n");
  repo.commit_all();
  // "-" goes back to the previous branch, so the test need not know the name git gives the first
  // one.
  repo.git({"checkout", "-q", "-"});
  repo.write("c.py", "ours\n");
  repo.commit_all();
  // The merge stops at the conflict.
  EXPECT_NE(vorlan::testing::run_cmd({"git", "-C", repo.path().string(), "merge", "-q", "other"}).status, 0);
  std::vector<std::pair<int, std::string>> stages;
  for (const IndexEntry& e : list_index(repo.path())) stages.emplace_back(e.stage, e.path);
  // A conflict leaves the common base as stage 1, ours as stage 2 and theirs as stage 3. The
  // untouched file has the single stage 0, so one path can stand for several entries.
  EXPECT_EQ(stages, (std::vector<std::pair<int, std::string>>{
                        {1, "c.py"}, {2, "c.py"}, {3, "c.py"}, {0, "link-target.py"}}));
}

// Entries outside a sparse checkout, and one kept out of the work tree by
// hand, are marked; a sparse index is listed file by file.
TEST(GitQueries, EntriesOutsideTheWorkTreeAreMarked) {
  GitRepo repo;
  for (const char* name : {"top.py", "src/in.py", "docs/a.md", "docs/deep/b.md", "kept.py"}) repo.write(name, "x");
  repo.commit_all();
  // The sparse checkout keeps src and the files at the top. With a sparse index git may store docs
  // as one directory entry, yet the listing must name both files below it.
  repo.git({"sparse-checkout", "set", "--sparse-index", "src"});
  // kept.py lies inside the checkout, so its mark comes from this command alone and not from the
  // sparse rules.
  repo.git({"update-index", "--skip-worktree", "kept.py"});
  fs::remove(repo.path() / "kept.py");
  std::vector<std::pair<std::string, bool>> marked;
  for (const IndexEntry& e : list_index(repo.path())) marked.emplace_back(e.path, e.skip_worktree);
  EXPECT_EQ(marked, (std::vector<std::pair<std::string, bool>>{
                        {"docs/a.md", true}, {"docs/deep/b.md", true}, {"kept.py", true}, {"src/in.py", false},
                        {"top.py", false}}));
}

TEST(GitQueries, NonUtf8PathFailsTheListingWithTheDecodingError) {
  GitRepo repo;
  repo.write("ok.py", "x");
  // The byte FF does not occur in valid UTF-8. One such name fails the whole listing, although
  // ok.py could be decoded.
  repo.write("bad\xFFname.py", "x");
  repo.commit_all();
  EXPECT_THROW(list_index(repo.path()), UnicodeDecodeError);
}

TEST(GitQueries, OutsideARepository) {
  TempDir dir("vorlan-norepo-");
  std::string p = dir.path().string();
  const std::string check = p + " is not a git repository (git rev-parse --is-inside-work-tree: ";
  // Both functions must fail with the same work-tree message, so git_head() is expected to check
  // the repository before it asks for HEAD.
  for (auto f : std::vector<std::function<void()>>{[&] { ensure_git_repo(dir.path()); },
                                                   [&] { git_head(dir.path()); }}) {
    try {
      f();
      ADD_FAILURE() << "expected NotAGitRepositoryError";
    } catch (const NotAGitRepositoryError& e) {
      std::string m = e.what();
      // Only the start and the closing bracket are compared, since the rest of git's message can
      // vary.
      EXPECT_TRUE(starts_with(m, check + "fatal: not a git repository")) << m;
      EXPECT_TRUE(ends_with(m, ")")) << m;
    }
  }
  // list_index() reports its own command, ls-files, and not the rev-parse check of the other two.
  EXPECT_TRUE(starts_with(error_text<Error>([&] { list_index(dir.path()); }),
                          p + " is not a git repository (git ls-files --stage: fatal:"));
  // A directory that does not exist gives the same error type as one without a repository.
  EXPECT_THROW(list_index(dir.path() / "missing"), NotAGitRepositoryError);
}

TEST(GitQueries, GitDirectoryAndBareRepositoryAreNoWorkTree) {
  GitRepo repo;
  repo.write("a.py", "x");
  repo.commit_all();
  fs::path dot_git = repo.path() / ".git";
  // Inside .git the command succeeds but prints "false", so its output has to be read and not only
  // its exit status.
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
  // The two errors are caught separately because callers must be able to tell "no repository" from
  // "no commit yet".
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
  // A SHA-1 id has 40 hex digits; a newline left on the output would make it 41.
  EXPECT_EQ(head.size(), 40u);
}

// The ignore question with the admission's time limit.
std::set<std::string> ignored_by_git(const fs::path& repo, const std::vector<std::string>& rel_paths) {
  return ignored_paths(repo, rel_paths, std::chrono::seconds(30));
}

TEST(IgnoredPaths, NamesAreExchangedUnquotedAndLiterally) {
  GitRepo repo;
  repo.write(".gitignore", "*.gen.py\n");
  // The names hold characters that git would quote, and two begin like pathspec magic,
  // ":(exclude)" and ":!". They must be taken as plain file names.
  const std::vector<std::string> ignored = {
      "caf\xc3\xa9.gen.py", "quo\"te.gen.py", "back\\slash.gen.py", "new\nline.gen.py", "tab\tx.gen.py",
      ":(exclude)x.gen.py", ":!y.gen.py", "sub dir/z.gen.py"};
  std::vector<std::string> asked = ignored;
  asked.push_back("keep.py");
  asked.push_back(":keep.py");
  // The caller's git location variables do not redirect the question.
  ScopedEnv git_dir("GIT_DIR", "/nonexistent");
  // The answer must spell each name just as it was asked, or the sets differ. The two keep.py
  // names match no pattern and stay out.
  EXPECT_EQ(ignored_by_git(repo.path(), asked), std::set<std::string>(ignored.begin(), ignored.end()));
}

TEST(IgnoredPaths, EveryFailureMeansNothingIgnored) {
  GitRepo repo;
  repo.write(".gitignore", "*.py\n");
  EXPECT_THAT(ignored_by_git(repo.path(), {}), IsEmpty());
  // The pattern covers only *.py, and git reports "none ignored" through its exit status, which
  // must not count as an error.
  EXPECT_THAT(ignored_by_git(repo.path(), {"a.txt"}), IsEmpty());  // exit status 1
  vorlan::TempDir plain("git-plain-");
  EXPECT_THAT(ignored_by_git(plain.path(), {"a.py"}), IsEmpty());  // not a work tree
  {
    vorlan::testing::FakePrograms no_git;
    no_git.missing("git");
    EXPECT_THAT(ignored_by_git(repo.path(), {"a.py"}), IsEmpty());
    // The recorded call shows that git was really tried and the empty answer did not come from an
    // earlier exit.
    EXPECT_EQ(no_git.calls("git").size(), 1u);
  }
  {
    vorlan::testing::FakePrograms stuck;  // git ran out of time
    // The output already names a.py when time runs out. It must be dropped, since a partial answer
    // is no answer.
    stuck.on("git", [](const std::vector<std::string>&, const ProcessOptions&) { return vorlan::testing::timed_out("a.py"); });
    EXPECT_THAT(ignored_by_git(repo.path(), {"a.py"}), IsEmpty());
    ASSERT_EQ(stuck.calls("git").size(), 1u);
    // The 30 seconds given by ignored_by_git() must reach the process call unchanged.
    EXPECT_EQ(stuck.calls("git")[0].options.timeout, std::chrono::milliseconds(30000));
  }
  // With the real git back, the same question finds a.py, so the empty answers above came from the
  // failures.
  EXPECT_THAT(ignored_by_git(repo.path(), {"a.py"}), ElementsAre("a.py"));
}

}  // namespace
