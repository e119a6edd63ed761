/*
 * Drives capture_sources against real temporary git repositories and compares the manifest it
 * returns with hand-written expectations, then damages or edits the work tree and checks whether
 * validate_sources notices. A capture reads the index, classifies each entry, hashes supported
 * files and copies those that need parsing into a scratch directory. The digest over the entries'
 * fact lines ties both calls together, since validation derives it again and compares it with the
 * manifest's. Stamps from an earlier capture, and hashes of rows to be reused, shorten the work,
 * so several cases show when they are believed. The remaining cases cover stamp persistence, path
 * quoting and link resolution.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorlan::testing::error_text;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

const CapturedFile* find(const SourceManifest& m, const std::string& path) {
  for (const auto& f : m.files)
    if (f.file_path == path) return &f;
  return nullptr;
}

TEST(CaptureSources, NotAGitRepositoryFailsAfterCreatingScratchDir) {
  TempDir dir("synsnap-norepo-");
  // Two missing levels are used, so the capture has to create parent directories and not just the
  // last one.
  fs::path scratch = dir.path() / "scratch" / "deep";
  std::string msg = error_text<SourceCaptureError>([&] { capture_sources(dir.path(), scratch); });
  // The message wraps git's own error output in parentheses after naming the command. The closing
  // parenthesis checked below shows that git's trailing newline was trimmed from the middle of the
  // text.
  EXPECT_THAT(msg, StartsWith(dir.path().string() + " is not a git repository (git ls-files --stage: "));
  EXPECT_THAT(msg, HasSubstr("not a git repository"));
  EXPECT_EQ(msg.back(), ')');
  EXPECT_TRUE(fs::is_directory(scratch));
}

TEST(CaptureSources, EmptyIndexHashesNothing) {
  GitRepo repo;
  TempDir scratch("synsnap-scratch-");
  SourceManifest m = capture_sources(repo.path(), scratch.path());
  // An index without entries is a valid capture and not an error.
  EXPECT_TRUE(m.files.empty());
  EXPECT_EQ(m.source_hash, sha256_hex(""));
}

// One repository holding every row of the case table; the digest is checked
// against fact lines written out by hand.
TEST(CaptureSources, RecordsEveryKindOfEntryAndDigestsTheirFacts) {
  GitRepo repo;
  TempDir scratch("synsnap-scratch-");
  // The size limit is inclusive: a file of exactly MAX_SOURCE_BYTES is hashed and copied, and one
  // byte more is refused. Both sides of the boundary are in the same repository.
  const std::string exact(static_cast<std::size_t>(MAX_SOURCE_BYTES), 'x');
  const std::string over(static_cast<std::size_t>(MAX_SOURCE_BYTES) + 1, 'x');
  repo.write("a.py", "def a():\n    pass\n");
  repo.write("b.bin", "\x01\x02");
  repo.write("c.py", "x = 1\n");
  repo.write("tab\tname\nline.py", "y = 2\n");
  repo.write("exact.py", exact);
  repo.write("over.py", over);
  // A plain file with this name and a directory with this name must both be classed as ignored, so
  // the match is on any path component, the last one included.
  repo.write("node_modules", "file named like an ignored directory\n");
  repo.write("src/node_modules/lib.py", "z = 3\n");
  repo.write("gone.bin", "unsupported, deleted later\n");
  repo.write("swapped.py", "later replaced by a link\n");
  ASSERT_EQ(::symlink("a.py", (repo.path() / "link.py").c_str()), 0);
  // A submodule entry under an ignored directory keeps the reason "submodule".
  repo.commit_all();
  // git prints the hash with a trailing newline. It has to go before the hash is put in the middle
  // of the cacheinfo argument below.
  std::string sha = repo.git({"rev-parse", "HEAD"});
  sha.pop_back();
  // This writes the entry straight to the index, so nothing named build/sub exists on disk. 160000
  // is git's mode for a submodule commit, and the capture has to classify the entry from that mode
  // alone.
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + sha + ",build/sub"});
  // From here the work tree differs from the index. gone.bin has an unsupported extension, so its
  // content is not needed and its absence is no error. swapped.py is still a regular file in the
  // index but a link on disk, and the link on disk decides its classification.
  fs::remove(repo.path() / "gone.bin");
  fs::remove(repo.path() / "swapped.py");
  ASSERT_EQ(::symlink("c.py", (repo.path() / "swapped.py").c_str()), 0);

  SourceManifest m = capture_sources(repo.path(), scratch.path());
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.file_path);
  // The order is by the bytes of the path: "b.bin" comes before "build/sub" because '.' sorts
  // below 'u', and "src/..." before "swapped.py" because 'r' sorts below 'w'.
  EXPECT_THAT(paths, ::testing::ElementsAre("a.py", "b.bin", "build/sub", "c.py", "exact.py", "gone.bin", "link.py",
                                            "node_modules", "over.py", "src/node_modules/lib.py", "swapped.py",
                                            "tab\tname\nline.py"));

  // Copies are numbered from 1 in manifest order, and only files that are really copied take a
  // number. c.py is the fourth entry but the second copy, so its name is 00000002.src.
  auto copy = [&](int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08d.src", n);
    return scratch.path() / buf;
  };
  const std::string h_a = sha256_hex("def a():\n    pass\n");
  const std::string h_c = sha256_hex("x = 1\n");
  const std::string h_exact = sha256_hex(exact);
  const std::string h_tab = sha256_hex("y = 2\n");
  using S = std::optional<std::string>;
  using P = std::optional<fs::path>;
  // The flag before the reason is false for links, submodules and ignored paths, and true for
  // unsupported or oversized files, which still belong to the sources. over.py keeps its language
  // but has neither hash nor copy.
  const std::vector<CapturedFile> expected = {
      {"a.py", "python", h_a, copy(1), true, std::nullopt},
      {"b.bin", std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"},
      {"build/sub", std::nullopt, std::nullopt, std::nullopt, false, "submodule", EntryKind::SUBMODULE},
      {"c.py", "python", h_c, copy(2), true, std::nullopt},
      {"exact.py", "python", h_exact, copy(3), true, std::nullopt},
      {"gone.bin", std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"},
      {"link.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink", EntryKind::SYMLINK},
      {"node_modules", std::nullopt, std::nullopt, std::nullopt, false, "ignored directory"},
      {"over.py", "python", S(), P(), true, "file exceeds 1 MiB syntax limit"},
      {"src/node_modules/lib.py", std::nullopt, std::nullopt, std::nullopt, false, "ignored directory"},
      {"swapped.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink", EntryKind::SYMLINK},
      {"tab\tname\nline.py", "python", h_tab, copy(4), true, std::nullopt},
  };
  ASSERT_EQ(m.files.size(), expected.size());
  // The size is asserted first because this loop indexes both vectors. Comparing entry by entry
  // lets a failure name the path concerned.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(m.files[i], expected[i]) << expected[i].file_path;
  EXPECT_EQ(read_file(copy(1)), "def a():\n    pass\n");
  EXPECT_EQ(read_file(copy(3)), exact);
  // Four entries have a copy, so number 5 must not have been used, not even by the oversized file.
  EXPECT_FALSE(fs::exists(copy(5)));

  // Each fact line is path, index mode, flag and hash, separated by tabs and joined by newlines
  // with none after the last. The hash column stays empty where nothing was hashed. swapped.py
  // shows the two sources of a line: mode 100644 comes from the index, flag 0 from the link found
  // on disk. Tabs and newlines in a path go in raw.
  const std::string facts = "a.py\t100644\t1\t" + h_a + "\n" +        //
                            "b.bin\t100644\t1\t\n" +                  //
                            "build/sub\t160000\t0\t\n" +              //
                            "c.py\t100644\t1\t" + h_c + "\n" +        //
                            "exact.py\t100644\t1\t" + h_exact + "\n" +  //
                            "gone.bin\t100644\t1\t\n" +               //
                            "link.py\t120000\t0\t\n" +                //
                            "node_modules\t100644\t0\t\n" +           //
                            "over.py\t100644\t1\t\n" +                //
                            "src/node_modules/lib.py\t100644\t0\t\n" +  //
                            "swapped.py\t100644\t0\t\n" +             //
                            "tab\tname\nline.py\t100644\t1\t" + h_tab;
  EXPECT_EQ(m.source_hash, sha256_hex(facts));

  // The same tree validates; the copies' names are not part of the digest.
  EXPECT_NO_THROW(validate_sources(repo.path(), m));
  TempDir other("synsnap-scratch-");
  EXPECT_EQ(capture_sources(repo.path(), other.path()).source_hash, m.source_hash);
}

// Files whose rows will be reused are hashed like any other, but only the
// others leave a copy; the digest does not depend on which were copied.
TEST(CaptureSources, FilesWhoseRowsAreReusedAreHashedButNotCopied) {
  GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.write("b.py", "y = 2\n");
  repo.write("c.py", "z = 3\n");
  repo.commit_all();
  TempDir scratch("synsnap-scratch-");
  // a.py matches its recorded hash, b.py has a stale one and c.py has none. Only the first may go
  // without a copy, because the rows of the other two have to be built from their text.
  const std::unordered_map<std::string, std::string> reused = {{"a.py", sha256_hex("x = 1\n")},
                                                               {"b.py", sha256_hex("an older text\n")}};
  SourceManifest m = capture_sources(repo.path(), scratch.path(), {.reused = &reused});
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].file_hash, sha256_hex("x = 1\n"));
  EXPECT_FALSE(m.files[0].source_path);
  // Each copy must hold the bytes that were hashed, as later parsing works from the copy while the
  // manifest vouches for the hash.
  for (std::size_t i : {1, 2}) {
    ASSERT_TRUE(m.files[i].source_path) << m.files[i].file_path;
    EXPECT_EQ(sha256_hex(read_file(*m.files[i].source_path)), m.files[i].file_hash);
  }
  // Counting the directory's entries shows that a.py left nothing behind, not even a file the
  // manifest does not mention.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
  TempDir other("synsnap-scratch-");
  EXPECT_EQ(capture_sources(repo.path(), other.path()).source_hash, m.source_hash);
  EXPECT_NO_THROW(validate_sources(repo.path(), m));
}

// A file whose stamp is the recorded one is not read again: a record that
// says it holds other bytes is believed while the stamp holds.
TEST(CaptureSources, FilesWithTheirRecordedStampAreNotReadAgain) {
  using std::chrono::milliseconds;
  GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.write("b.py", "y = 2\n");
  repo.commit_all();
  // The captures below settle after 20 ms, so waiting 60 ms makes both files old enough to leave a
  // stamp. Without the pause the stamps could be missing and the assertion on their count would
  // fail.
  std::this_thread::sleep_for(milliseconds(60));
  TempDir scratch("synsnap-scratch-");
  int run = 0;
  // Each capture gets a scratch directory of its own, so copies from one run cannot be mistaken
  // for those of the next.
  auto capture = [&](const CaptureOptions& o) { return capture_sources(repo.path(), scratch.path() / std::to_string(++run), o); };

  const SourceManifest first = capture({.settle = milliseconds(20)});
  ASSERT_EQ(first.stamps.size(), 2u);
  EXPECT_EQ(first.stamps.at("b.py").hash, sha256_hex("y = 2\n"));
  // Only the hash is altered; the recorded stamp still fits the file on disk. If a.py were read,
  // its real hash would appear, so seeing the forged one proves that it was not.
  SourceStamps forged = first.stamps;
  forged["a.py"].hash = sha256_hex("forged");
  // The forged hash has to appear here too, because a stamp is believed only if its hash is also
  // the one whose rows are reused.
  std::unordered_map<std::string, std::string> reused = {{"a.py", sha256_hex("forged")},
                                                         {"b.py", sha256_hex("y = 2\n")}};
  SourceManifest m = capture({.reused = &reused, .earlier = &forged, .settle = milliseconds(20)});
  EXPECT_EQ(m.files[0].file_hash, sha256_hex("forged"));
  EXPECT_EQ(m.files[1].file_hash, sha256_hex("y = 2\n"));
  EXPECT_FALSE(m.files[0].source_path || m.files[1].source_path);
  // Stamps that were believed are carried into the new manifest, so that the next capture can use
  // them in turn.
  EXPECT_EQ(m.stamps, forged);
  // A revalidation believes the same stamps: the forged hash moves its digest.
  EXPECT_NO_THROW(validate_sources(repo.path(), m));
  // Without stamps the validation has to read a.py. It finds the hash of "x = 1\n" where the
  // manifest's digest was built from the forged one, and so reports a change.
  m.stamps.clear();
  EXPECT_THROW(validate_sources(repo.path(), m), SourceChangedError);

  // A recorded hash that is not the one whose rows are reused is read again.
  reused["a.py"] = sha256_hex("other");
  // The record says "forged" while the rows belong to "other". Skipping the read here would leave
  // a file with neither reusable rows nor a copy to parse, so the capture reads it and copies it.
  // Its digest is then that of the first, honest capture.
  m = capture({.reused = &reused, .earlier = &forged, .settle = milliseconds(20)});
  EXPECT_EQ(m.files[0].file_hash, sha256_hex("x = 1\n"));
  EXPECT_TRUE(m.files[0].source_path);
  EXPECT_EQ(m.source_hash, first.source_hash);

  // A change moves the stamp; a file changed within the settling time before
  // the capture leaves none.
  repo.write("a.py", "x = 3\n");
  reused["a.py"] = sha256_hex("forged");
  // The new text is as long as the old one, six bytes, so size alone cannot reveal the edit. With
  // a settling time of one hour b.py counts as recent as well, which is why the manifest holds no
  // stamps at all.
  m = capture({.reused = &reused, .earlier = &forged, .settle = std::chrono::hours(1)});
  EXPECT_EQ(m.files[0].file_hash, sha256_hex("x = 3\n"));
  ASSERT_TRUE(m.files[0].source_path);
  EXPECT_EQ(read_file(*m.files[0].source_path), "x = 3\n");
  EXPECT_TRUE(m.stamps.empty());
}

TEST(SourceStamps, SaveAndLoadRoundTripAndRefuseATornRecord) {
  TempDir dir("synsnap-stamps-");
  const fs::path file = dir.path() / "stamps";
  // A missing record loads as an empty one, so a first run needs no special handling.
  EXPECT_TRUE(load_source_stamps(file).empty());
  // The values lie at the edges of what the format must carry: the largest unsigned 64-bit number,
  // a negative one, and a path containing the tab and newline that a line-based record might use
  // as separators.
  SourceStamps stamps = {{"a.py", {{1, 2, 0100644, 3, 4, 5}, sha256_hex("a")}},
                         {"tab\tname\nline.py", {{18446744073709551615u, 7, 0100755, 0, -1, 9}, sha256_hex("b")}}};
  save_source_stamps(file, stamps);
  EXPECT_EQ(load_source_stamps(file), stamps);
  // Saving replaces the whole record. Saving an empty map must not leave the earlier entries in
  // the file.
  save_source_stamps(file, {});
  EXPECT_TRUE(load_source_stamps(file).empty());
  save_source_stamps(file, stamps);
  std::string text = read_file(file);
  // The cuts lose the final byte, a few bytes, and half of the text. In each case the result is
  // empty and not the entries that survived, so a torn record costs a full read but never yields a
  // partial map.
  for (std::size_t cut : {text.size() - 1, text.size() - 4, text.size() / 2}) {
    put_file(file, text.substr(0, cut));
    EXPECT_TRUE(load_source_stamps(file).empty()) << cut;
  }
  // Text in another format is treated like a missing record, without an exception.
  put_file(file, "something else\n");
  EXPECT_TRUE(load_source_stamps(file).empty());
}

TEST(CaptureSources, ConflictedPathHasNoRecord) {
  GitRepo repo;
  repo.write("c.py", "base\n");
  repo.write("keep.py", "k\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "side"});
  // Both branches replace the same single line, so git cannot merge the two versions and leaves
  // c.py unresolved in the index.
  repo.write("c.py", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("c.py", "main\n");
  repo.commit_all("main");
  // The merge has to fail for the case to mean anything, so its status is checked here. Afterwards
  // the index holds c.py only at the conflict stages, with no ordinary stage 0 entry.
  auto r = vorlan::testing::run_cmd({"git", "-C", repo.path().string(), "merge", "-q", "side"});
  ASSERT_NE(r.status, 0);
  TempDir scratch("synsnap-scratch-");
  SourceManifest m = capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].file_path, "keep.py");
  // The unresolved path adds no fact line either, so the digest is that of keep.py alone.
  EXPECT_EQ(m.source_hash, sha256_hex("keep.py\t100644\t1\t" + sha256_hex("k\n")));
}

TEST(CaptureSources, UnreadableEntriesFailTheCaptureButNotTheValidation) {
  struct Case {
    const char* name;
    // Applied to the path of a.py after a first, successful capture. The index is left alone, so
    // git still lists the file.
    std::function<void(const fs::path&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "tracked file disappeared: a.py"},
      {"directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "failed to read tracked file: a.py"},
      {"fifo",
       [](const fs::path& p) {
         fs::remove(p);
         // Opening a FIFO for reading blocks until a writer appears, and there is none here. A
         // capture that opened it that way would hang instead of failing. The ASSERT leaves only
         // this lambda, not the test.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "failed to read tracked file: a.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.py", "x = 1\n");
    repo.commit_all();
    TempDir scratch("synsnap-scratch-");
    // This manifest is taken before the damage and serves as the baseline for the validation at
    // the end of the loop body.
    SourceManifest m = capture_sources(repo.path(), scratch.path());
    c.damage(repo.path() / "a.py");
    try {
      capture_sources(repo.path(), scratch.path());
      ADD_FAILURE() << "capture did not fail";
    } catch (const SourceCaptureError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The underlying error travels with the exception, so a caller can learn more than the short
      // message says.
      EXPECT_TRUE(e.cause());
    }
    // The sentinel in the fact line makes the validation fail, never the walk.
    EXPECT_THROW(validate_sources(repo.path(), m), SourceChangedError);
  }
}

TEST(CaptureSources, DirectoryLinkedOutsideTheRepositoryIsRefused) {
  GitRepo repo;
  TempDir outside("synsnap-outside-");
  // The apostrophe in the name makes the quoted path in the message use double quotes, as
  // QuotedLiteral below spells out.
  repo.write("pkg/it's.py", "x = 1\n");
  repo.commit_all();
  TempDir scratch("synsnap-scratch-");
  SourceManifest m = capture_sources(repo.path(), scratch.path());
  // The file stays reachable under its tracked path with the same bytes, so only resolving the
  // link can show that it has left the repository. The rename needs both temporary directories on
  // one filesystem.
  fs::rename(repo.path() / "pkg", outside.path() / "pkg");
  ASSERT_EQ(::symlink((outside.path() / "pkg").c_str(), (repo.path() / "pkg").c_str()), 0);
  EXPECT_EQ(error_text<SourceCaptureError>([&] { capture_sources(repo.path(), scratch.path()); }),
            "tracked path escapes repository: \"pkg/it's.py\"");
  // Unlike an unreadable file, an escaping path is not turned into a changed digest: the
  // validation fails with the same capture error.
  EXPECT_EQ(error_text<SourceCaptureError>([&] { validate_sources(repo.path(), m); }),
            "tracked path escapes repository: \"pkg/it's.py\"");
}

TEST(CaptureSources, LinkInsideTheRepositoryIsFollowed) {
  GitRepo repo;
  repo.write("real/a.py", "x = 1\n");
  repo.commit_all();
  // The repository reached through a symbolic link, and a tracked directory
  // that is a link to another directory of the repository.
  TempDir links("synsnap-links-");
  ASSERT_EQ(::symlink(repo.path().c_str(), (links.path() / "repo").c_str()), 0);
  fs::rename(repo.path() / "real", repo.path() / "moved");
  // The relative target resolves inside the repository, so real/a.py still leads to the committed
  // bytes, now under moved/.
  ASSERT_EQ(::symlink("moved", (repo.path() / "real").c_str()), 0);
  TempDir scratch("synsnap-scratch-");
  // The root is itself a link here. Root and file both have to be resolved before they are
  // compared, or each tracked file would appear to lie outside the repository.
  SourceManifest m = capture_sources(links.path() / "repo", scratch.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].file_hash, sha256_hex("x = 1\n"));
}

TEST(CaptureSources, GitLocationVariablesOfTheCallerAreIgnored) {
  GitRepo repo;
  GitRepo other;
  // Both repositories are filled before the variables are set, because git obeys them in any
  // command that inherits them, including those that build the repositories.
  repo.write("mine.py", "x = 1\n");
  repo.commit_all();
  other.write("theirs.py", "y = 2\n");
  other.commit_all();
  // As when run from a git hook of another repository.
  struct EnvGuard {
    std::vector<std::string> names;
    // Runs on an early return from an ASSERT as well. Otherwise later tests in this process would
    // pass on variables pointing to a repository that has been removed. The variables are unset,
    // not put back to earlier values.
    ~EnvGuard() {
      for (const auto& n : names) ::unsetenv(n.c_str());
    }
  } guard{{"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE"}};
  ::setenv("GIT_DIR", (other.path() / ".git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other.path() / ".git" / "index").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.path().c_str(), 1);
  TempDir scratch("synsnap-scratch-");
  SourceManifest m = capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].file_path, "mine.py");
}

// Git keeps no file in the work tree for an entry outside a sparse checkout
// (its skip-worktree bit): the capture records such an entry without looking
// for it, and its absence is no deletion. A real deletion still is, and a
// change of the checkout moves the digest.
TEST(CaptureSources, FilesOutsideASparseCheckoutAreNotInTheWorkTree) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> change;
    // When set, a second capture must fail with this text. When empty, no second capture is made.
    std::optional<std::string> capture_error;
    bool detected;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const GitRepo&) {}, std::nullopt, false},
      {"checkout widened", [](const GitRepo& r) { r.git({"sparse-checkout", "add", "docs"}); }, std::nullopt, true},
      {"file in the checkout deleted", [](const GitRepo& r) { fs::remove(r.path() / "src/in.py"); },
       "tracked file disappeared: src/in.py", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("top.py", "t = 1\n");
    repo.write("src/in.py", "i = 1\n");
    repo.write("docs/out.py", "o = 1\n");
    repo.write("docs/notes.txt", "n\n");
    repo.commit_all();
    // In cone mode git keeps the files at the top level beside the chosen directory, so top.py
    // stays and only docs leaves the work tree.
    repo.git({"sparse-checkout", "set", "src"});
    ASSERT_FALSE(fs::exists(repo.path() / "docs"));
    TempDir scratch("synsnap-scratch-");
    SourceManifest m = capture_sources(repo.path(), scratch.path());
    const std::string outside = "outside the sparse checkout";
    // notes.txt gets the sparse reason and not "unsupported extension", so this test comes before
    // the one on extensions. The skipped entries take no copy number: src/in.py is third in the
    // manifest but is copied as 00000001.src.
    const std::vector<CapturedFile> expected = {
        {"docs/notes.txt", std::nullopt, std::nullopt, std::nullopt, false, outside},
        {"docs/out.py", std::nullopt, std::nullopt, std::nullopt, false, outside},
        {"src/in.py", "python", sha256_hex("i = 1\n"), scratch.path() / "00000001.src", true, std::nullopt},
        {"top.py", "python", sha256_hex("t = 1\n"), scratch.path() / "00000002.src", true, std::nullopt},
    };
    EXPECT_EQ(m.files, expected);

    c.change(repo);
    if (c.capture_error) {
      TempDir again("synsnap-scratch-");
      EXPECT_EQ(error_text<SourceCaptureError>([&] { capture_sources(repo.path(), again.path()); }), *c.capture_error);
    }
    // Widening the checkout is detected because the docs entries turn from flag 0 to flag 1 in
    // their fact lines, and out.py gains a hash.
    if (c.detected)
      EXPECT_THROW(validate_sources(repo.path(), m), SourceChangedError);
    else
      EXPECT_NO_THROW(validate_sources(repo.path(), m));
  }
}

TEST(ValidateSources, DetectsChangesThatMoveTheDigest) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> change;
    bool detected;
  };
  // What counts is whether a fact line changes. Editing or deleting notes.txt does not count, as
  // its line has an empty hash column, while staging new.txt adds a line although its extension is
  // unsupported. The mode change alters only the index, from 100644 to 100755. An untracked file
  // has no line at all.
  const std::vector<Case> cases = {
      {"unchanged", [](const GitRepo&) {}, false},
      {"edit captured file", [](const GitRepo& r) { r.write("a.py", "x = 2\n"); }, true},
      {"delete captured file", [](const GitRepo& r) { fs::remove(r.path() / "a.py"); }, true},
      {"stage new file",
       [](const GitRepo& r) {
         r.write("new.txt", "n\n");
         r.git({"add", "new.txt"});
       },
       true},
      {"stage mode change", [](const GitRepo& r) { r.git({"update-index", "--chmod=+x", "a.py"}); }, true},
      {"edit unsupported file", [](const GitRepo& r) { r.write("notes.txt", "changed\n"); }, false},
      {"delete unsupported file", [](const GitRepo& r) { fs::remove(r.path() / "notes.txt"); }, false},
      {"untracked file", [](const GitRepo& r) { r.write("untracked.py", "u\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.py", "x = 1\n");
    repo.write("notes.txt", "n\n");
    repo.commit_all();
    // Settled files leave stamps, so that the revalidation compares them.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    TempDir scratch("synsnap-scratch-");
    SourceManifest m = capture_sources(repo.path(), scratch.path(), {.settle = std::chrono::milliseconds(20)});
    // One stamp and not two: notes.txt is never hashed, so there is nothing to record for it.
    EXPECT_EQ(m.stamps.size(), 1u);
    c.change(repo);
    if (c.detected) {
      EXPECT_EQ(error_text<SourceChangedError>([&] { validate_sources(repo.path(), m); }),
                "tracked sources changed since capture in " + repo.path().string());
    } else {
      EXPECT_NO_THROW(validate_sources(repo.path(), m));
    }
  }
}

TEST(QuotedLiteral, EscapesLikeARepr) {
  // Single quotes are the default; double quotes are used only if the text has an apostrophe and
  // no double quote. Printable characters such as U+00E9 stay as they are. Others are escaped by
  // size: the bytes c2 a0 decode to U+00A0 and give two hex digits, U+2028 gives four, U+E0001
  // gives eight.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.py", "'a/b.py'"},
      {"it's", "\"it's\""},
      {"it's \"q\"", "'it\\'s \"q\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("nul\x01", 4), "'nul\\x01'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"nbsp\xc2\xa0", "'nbsp\\xa0'"},
      {"ls\xe2\x80\xa8", "'ls\\u2028'"},
      // Format characters outside the general punctuation block.
      {"ar\xd8\x80", "'ar\\u0600'"},
      {"mark\xd8\x9c", "'mark\\u061c'"},
      {"mongolian\xe1\xa0\x8e", "'mongolian\\u180e'"},
      {"tag\xf3\xa0\x80\x81", "'tag\\U000e0001'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vorlan::quote_repr(in), out) << in;
}

TEST(ResolvePath, FollowsLinksAndKeepsMissingTail) {
  TempDir dir("synsnap-resolve-");
  // The temporary directory may itself be reached through a link, so it is resolved first.
  // Otherwise the expected paths below could differ from the results in their prefix.
  fs::path real = detail::resolve_path(dir.path());
  fs::create_directories(real / "a" / "b");
  ASSERT_EQ(::symlink("a/b", (real / "l").c_str()), 0);
  EXPECT_EQ(detail::resolve_path(real / "l" / "missing" / "x"), real / "a" / "b" / "missing" / "x");
  // The link is followed before ".." is applied: l becomes a/b, its parent is a, and the result is
  // a/c. Dropping "l/.." as text would give c directly under the root, which is a different place.
  EXPECT_EQ(detail::resolve_path(real / "l" / ".." / "c"), real / "a" / "c");
  EXPECT_EQ(detail::resolve_path(real / "a" / "." / "b"), real / "a" / "b");
}

}  // namespace
}  // namespace vorlan::synsnap
