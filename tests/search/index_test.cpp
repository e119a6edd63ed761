// zoekt-git-index from <build>/bin: what it indexes, the shards it names and
// what a later build keeps.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "zoekt/searcher.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::zoekt;
using vorlan::testing::GitRepo;
using vorlan::testing::run_cmd;

struct Indexed {
  int status = 0;
  std::string log;
};

Indexed index(const fs::path& repo, const fs::path& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"zoekt-git-index", "-index", dir.string(), "-incremental=false",
                                   "-submodules=false"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(repo.string());
  auto r = run_cmd(argv);
  return {r.status, r.out};
}

// Shard file name -> inode, for telling kept shards from rewritten ones.
std::map<std::string, ino_t> shard_files(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().filename().string()] = st.st_ino;
  }
  return out;
}

std::vector<std::shared_ptr<const Shard>> open_all(const fs::path& dir) {
  std::vector<std::shared_ptr<const Shard>> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (ends_with(e.path().filename().string(), ".zoekt") && !starts_with(e.path().filename().string(), "app-"))
      out.push_back(Shard::open(e.path()));
  return out;
}

// Every "path:line" the shards of `dir` give for `query`.
std::multiset<std::string> found(const fs::path& dir, const std::string& query) {
  std::multiset<std::string> out;
  SearchOptions o;
  o.max_doc_display = 0;
  for (const FileMatch& f : search(open_all(dir), parse_query(query), o).files)
    for (const LineMatch& l : f.lines) out.insert(f.file_name + ":" + std::to_string(l.line_number));
  return out;
}

TEST(ZoektGitIndex, IndexesTheCommittedTextOfHead) {
  GitRepo repo;
  repo.git({"config", "zoekt.name", "team/app"});
  repo.write("a.txt", "alpha\n");
  repo.write("bin.dat", std::string("alpha\0beta", 10));
  repo.write("large.txt", std::string(2 * 1024 * 1024 + 1, 'x'));
  repo.git({"update-index", "--add", "--cacheinfo", "160000,1234567890123456789012345678901234567890,sub"});
  fs::create_symlink("a.txt", repo.path() / "link");
  repo.commit_all();
  repo.write("a.txt", "alpha uncommitted\n");
  TempDir dir("vorlan-zoekt-index-");
  Indexed r = index(repo.path(), dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  // The four blobs of HEAD (the symbolic link's included); the submodule is no file.
  EXPECT_NE(r.log.find("attempting to index 4 total files"), std::string::npos) << r.log;
  EXPECT_EQ(shard_files(dir.path()).count("team%2Fapp_v16.00000.zoekt"), 1u);
  EXPECT_EQ(found(dir.path(), "alpha"), std::multiset<std::string>{"a.txt:1"});
  auto shard = Shard::open(dir.path() / "team%2Fapp_v16.00000.zoekt");
  EXPECT_EQ(shard->meta().repository, "team/app");
  EXPECT_EQ(shard->meta().commit, strip(repo.git({"rev-parse", "HEAD"})));
  std::set<std::string> skipped;
  for (const auto& s : shard->skipped()) skipped.insert(s.path + " " + s.reason);
  EXPECT_EQ(skipped, (std::set<std::string>{"bin.dat binary", "large.txt too large"}));
}

TEST(ZoektGitIndex, NamesAndFailures) {
  GitRepo repo;
  repo.write("x.txt", "x\n");
  repo.commit_all();
  TempDir dir("vorlan-zoekt-index-");
  ASSERT_EQ(index(repo.path(), dir.path()).status, 0);
  // Without zoekt.name the directory names the repository.
  EXPECT_EQ(shard_files(dir.path()).count(repo.path().filename().string() + "_v16.00000.zoekt"), 1u);

  GitRepo empty;
  Indexed r = index(empty.path(), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("cannot resolve HEAD"), std::string::npos) << r.log;
  EXPECT_EQ(index(dir.path() / "missing", dir.path()).status, 1);
  EXPECT_EQ(run_cmd({"zoekt-git-index", "-bogus", repo.path().string()}).status, 2);
  EXPECT_EQ(run_cmd({"zoekt-git-index", "-index", dir.path().string()}).status, 2);
  EXPECT_EQ(run_cmd({"zoekt-git-index", "-shard_limit=0", repo.path().string()}).status, 2);
  for (const auto& [name, ino] : shard_files(dir.path())) EXPECT_FALSE(ends_with(name, ".tmp")) << name;
}

// A clone that lacks a blob (a partial clone): the file is left out with one
// line naming it, the rest is indexed, and once git can read the blob a later
// build indexes it too.
TEST(ZoektGitIndex, BlobsGitCannotReadAreLeftOut) {
  GitRepo origin;
  origin.write("top.txt", "needle at the top\n");
  origin.write("data/small.txt", "needle small\n");
  origin.write("data/big.txt", "needle big\n" + std::string(4096, 'b') + "\n");
  origin.commit_all();
  TempDir clones("vorlan-zoekt-partial-");
  const fs::path clone = clones.path() / "app";
  vorlan::testing::partial_clone(origin, clone);
  auto listing = run_cmd({"git", "-C", clone.string(), "ls-tree", "-r", "-l", "HEAD"});
  ASSERT_NE(listing.out.find("BAD\tdata/big.txt"), std::string::npos) << listing.out;

  TempDir dir("vorlan-zoekt-index-");
  Indexed r = index(clone, dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("attempting to index 3 total files"), std::string::npos) << r.log;
  std::vector<std::string> named;
  for (std::string_view line : split(r.log, "\n"))
    if (line.find("data/big.txt") != std::string_view::npos) named.emplace_back(line);
  ASSERT_EQ(named.size(), 1u) << r.log;
  EXPECT_NE(named[0].find("skipping data/big.txt: "), std::string::npos) << named[0];
  EXPECT_EQ(found(dir.path(), "needle"), (std::multiset<std::string>{"data/small.txt:1", "top.txt:1"}));
  auto shard = Shard::open(dir.path() / "app_v16.00000.zoekt");
  ASSERT_EQ(shard->skipped().size(), 1u);
  EXPECT_EQ(shard->skipped()[0].path, "data/big.txt");

  // The same tree again, once the clone has fetched the blob.
  vorlan::testing::restore_promisor(clone);
  ASSERT_EQ(run_cmd({"git", "-C", clone.string(), "cat-file", "-e", "HEAD:data/big.txt"}).status, 0);
  r = index(clone, dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(found(dir.path(), "needle"),
            (std::multiset<std::string>{"data/big.txt:1", "data/small.txt:1", "top.txt:1"}));
}

// The paths of the files the build's log names as left out for a blob git
// cannot read, in the log's order.
std::vector<std::string> unreadable_named(const std::string& log) {
  std::vector<std::string> paths;
  for (std::string_view line : split(log, "\n")) {
    const std::size_t lead = line.find(" skipping ");
    const std::size_t mid = line.find(": git cannot read its blob ");
    if (lead != std::string_view::npos && mid != std::string_view::npos) paths.emplace_back(line.substr(lead + 10, mid - lead - 10));
  }
  return paths;
}

// A sparse partial clone has the blobs of its work tree only, and git fetches
// any other the moment it is asked for it. The build asks for none: with the
// origin gone it still builds, naming each file it leaves out; with the origin
// reachable nothing is fetched; and a blob the clone fetches later is indexed
// by the next build.
TEST(ZoektGitIndex, ASparsePartialCloneIsIndexedWithoutFetching) {
  GitRepo origin;
  origin.write("top.txt", "needle at the top\n");
  origin.write("src/in.txt", "needle in the cone\n");
  origin.write("docs/out.txt", "needle outside\n");
  origin.write("docs/deep/also.txt", "needle deeper outside\n");
  origin.write("docs/big.txt", std::string(3 * 1024 * 1024, 'b'));
  origin.commit_all();
  vorlan::testing::SparseClone clone(origin, {"src"});
  const std::set<std::string> absent = clone.absent();
  ASSERT_EQ(absent.size(), 3u);
  const std::vector<std::string> outside = {"docs/big.txt", "docs/deep/also.txt", "docs/out.txt"};
  TempDir dir("vorlan-zoekt-index-");

  clone.take_origin_away();
  Indexed r = index(clone.path(), dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("attempting to index 5 total files"), std::string::npos) << r.log;
  EXPECT_EQ(unreadable_named(r.log), outside) << r.log;
  EXPECT_EQ(found(dir.path(), "needle"), (std::multiset<std::string>{"src/in.txt:1", "top.txt:1"}));

  // Named again by a build that keeps the shard.
  clone.bring_origin_back();
  const auto shards = shard_files(dir.path());
  r = index(clone.path(), dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(unreadable_named(r.log), outside) << r.log;
  EXPECT_EQ(shard_files(dir.path()), shards);
  EXPECT_EQ(clone.fetches(), 0);
  EXPECT_EQ(clone.absent(), absent);

  // The count is real: asking git for an absent blob fetches it, and the next
  // build indexes the file.
  ASSERT_EQ(run_cmd({"git", "-C", clone.path().string(), "cat-file", "-p", "HEAD:docs/out.txt"}).status, 0);
  EXPECT_EQ(clone.fetches(), 1);
  r = index(clone.path(), dir.path());
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(unreadable_named(r.log), (std::vector<std::string>{"docs/big.txt", "docs/deep/also.txt"})) << r.log;
  EXPECT_EQ(found(dir.path(), "needle"),
            (std::multiset<std::string>{"docs/out.txt:1", "src/in.txt:1", "top.txt:1"}));
  EXPECT_EQ(clone.fetches(), 1);
}

// Only a partial clone can lack blobs, and only there does the build look
// for absent ones (two more passes over the tree): any other clone is listed
// once, with sizes. Each git the build starts is logged by a wrapper on PATH.
TEST(ZoektGitIndex, OnlyAPartialCloneIsSearchedForAbsentBlobs) {
  GitRepo repo;
  repo.write("a.txt", "needle\n");
  repo.write("lib/b.txt", "needle too\n");
  repo.commit_all();
  TempDir tools("vorlan-zoekt-git-log-");
  const std::string git = std::string(strip(run_cmd({"sh", "-c", "command -v git"}).out));
  ASSERT_FALSE(git.empty());
  const fs::path log = tools.path() / "argv";
  vorlan::testing::put_file(tools.path() / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + git + "' \"$@\"\n");
  fs::permissions(tools.path() / "git", fs::perms::owner_all);
  const std::string path = "PATH=" + tools.path().string() + ":" + std::getenv("PATH");

  struct Case {
    std::vector<std::string> setting;  // git config of the clone, none when empty
    bool partial;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"remote.origin.promisor", "false"}, false},
      {{"remote.origin.promisor", "true"}, true},
      {{"remote.Mirror.promisor", "1"}, true},
      {{"remote.origin.partialclonefilter", "blob:none"}, true},
      {{"extensions.partialClone", "origin"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.empty() ? "no setting" : c.setting[0] + "=" + c.setting[1]);
    if (!c.setting.empty()) repo.git({"config", c.setting[0], c.setting[1]});
    fs::remove(log);
    TempDir dir("vorlan-zoekt-index-");
    for (int build = 0; build < 2; ++build) {  // a first and a no-change build
      auto r = run_cmd({"zoekt-git-index", "-index", dir.path().string(), repo.path().string()}, {}, {path});
      ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(found(dir.path(), "needle"), (std::multiset<std::string>{"a.txt:1", "lib/b.txt:1"}));
    const std::string argv = read_file_if_exists(log).value_or("");
    EXPECT_EQ(argv.find("rev-list") != std::string::npos, c.partial) << argv;
    EXPECT_EQ(argv.find("cat-file --batch-check") != std::string::npos, c.partial) << argv;
    EXPECT_EQ(argv.find("ls-tree -r -z --full-tree -l ") != std::string::npos, !c.partial) << argv;
    if (!c.setting.empty()) repo.git({"config", "--unset", c.setting[0]});
  }
}

// Small shards (-shard_limit) so that a few files make several of them.
class Incremental : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.git({"config", "zoekt.name", "app"});
    for (char c = 'a'; c <= 'h'; ++c)
      repo_.write(std::string(1, c) + "/file.txt", std::string("needle in ") + c + "\n" + std::string(40, c) + "\n");
    repo_.commit_all();
  }
  Indexed build() { return index(repo_.path(), dir_.path(), {"-shard_limit", "110"}); }
  GitRepo repo_;
  TempDir dir_{"vorlan-zoekt-incremental-"};
};

TEST_F(Incremental, KeepsUnchangedShardsAndRewritesChangedOnes) {
  ASSERT_EQ(build().status, 0);
  auto first = shard_files(dir_.path());
  ASSERT_EQ(first.size(), 4u);  // two files of about 52 bytes per shard
  EXPECT_EQ(found(dir_.path(), "needle").size(), 8u);

  // Nothing changed: nothing is written, even for a new commit of the same tree.
  repo_.git({"commit", "-q", "--allow-empty", "-m", "empty"});
  Indexed r = build();
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("attempting to index 8 total files"), std::string::npos) << r.log;
  EXPECT_EQ(shard_files(dir_.path()), first);

  // One file changes: only its shard is written again.
  repo_.write("c/file.txt", "needle changed\n");
  repo_.commit_all();
  ASSERT_EQ(build().status, 0);
  auto second = shard_files(dir_.path());
  ASSERT_EQ(second.size(), 4u);
  int rewritten = 0;
  for (const auto& [name, ino] : second) rewritten += first.at(name) != ino;
  EXPECT_EQ(rewritten, 1);
  EXPECT_EQ(found(dir_.path(), "changed"), std::multiset<std::string>{"c/file.txt:1"});
  EXPECT_EQ(found(dir_.path(), "needle").size(), 8u);

  // Files added inside a range, a range emptied, a new range at the end:
  // every file is found exactly once.
  repo_.write("b/more.txt", "needle more\n" + std::string(60, 'm') + "\n");
  repo_.write("b/again.txt", "needle again\n" + std::string(60, 'n') + "\n");
  repo_.git({"rm", "-q", "-r", "g", "h"});
  repo_.write("z/last.txt", "needle last\n");
  repo_.commit_all();
  ASSERT_EQ(build().status, 0);
  std::multiset<std::string> expected = {"a/file.txt:1", "b/again.txt:1", "b/file.txt:1", "b/more.txt:1",
                                         "c/file.txt:1", "d/file.txt:1",  "e/file.txt:1", "f/file.txt:1",
                                         "z/last.txt:1"};
  EXPECT_EQ(found(dir_.path(), "needle"), expected);
  for (const auto& s : open_all(dir_.path())) EXPECT_EQ(s->meta().repository, "app");

  // A full build of the same tree (no previous shards) finds the same.
  TempDir fresh("vorlan-zoekt-fresh-");
  ASSERT_EQ(index(repo_.path(), fresh.path(), {"-shard_limit", "110"}).status, 0);
  EXPECT_EQ(found(fresh.path(), "needle"), expected);
}

TEST_F(Incremental, DamagedOrForeignShardsAreReplacedAndOthersLeftAlone) {
  ASSERT_EQ(build().status, 0);
  auto before = shard_files(dir_.path());
  vorlan::testing::put_file(dir_.path() / "app_v16.00001.zoekt", "damaged");
  vorlan::testing::put_file(dir_.path() / "app_v15.00000.zoekt", "an older format");
  vorlan::testing::put_file(dir_.path() / "app-gateway_v16.00000.zoekt", "another repository");
  vorlan::testing::put_file(dir_.path() / "app_v16.00000.zoekt.123.tmp", "someone else's build");
  Indexed r = build();
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("not reusing the previous shards"), std::string::npos) << r.log;
  auto after = shard_files(dir_.path());
  EXPECT_EQ(after.count("app_v15.00000.zoekt"), 0u);
  EXPECT_EQ(after.count("app-gateway_v16.00000.zoekt"), 1u);
  EXPECT_EQ(after.count("app_v16.00000.zoekt.123.tmp"), 1u);
  EXPECT_EQ(found(dir_.path(), "r:^app$ needle").size(), 8u);
}

}  // namespace
