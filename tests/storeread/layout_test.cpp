/*
 * Checks the on-disk side of publishing an index: how a snapshot's file name maps to its metadata
 * name, how the "current" pointer is swapped and read, and what is deleted afterwards. The pointer
 * is first written to a temporary named after the process id and then put in place, so the tests
 * plant obstacles at either path and look at what survives. Retirement takes a name to keep but
 * also spares the snapshot that the pointer names. The snapshots here are dummy text, since names
 * alone decide these outcomes.
 */
#include "vorlan/storeread/layout.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "support/support.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"

namespace fs = std::filesystem;

namespace vorlan::storeread {
namespace {

using vorlan::testing::put_file;

TEST(Layout, MetadataNameReplacesOneTrailingDb) {
  const std::pair<const char*, const char*> cases[] = {
      {"index-abc-0123.db", "index-abc-0123.metadata.json"},
      {"index-abc.db", "index-abc.metadata.json"},
      {"snapshot", "snapshot.metadata.json"},
      {"a.db.db", "a.db.metadata.json"},
      {".db", ".metadata.json"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(metadata_file_name(in), want) << in;
}

TEST(Layout, SnapshotNames) {
  EXPECT_EQ(snapshot_file_name("c0ffee", "0123"), "index-c0ffee-0123.db");
  for (const char* name : {"index-a.db", "index-c0ffee-0123.db", "index-1-2.db"})
    EXPECT_TRUE(is_snapshot_file_name(name)) << name;
  // Near misses: "index.db" lacks the hyphen, the journal does not end in ".db", and
  // "x-index-a.db" has the pattern only in its middle.
  for (const char* name : {"index.db", "index-a.db-journal", "x-index-a.db", "current"})
    EXPECT_FALSE(is_snapshot_file_name(name)) << name;
}

class LayoutDir : public ::testing::Test {
 protected:
  vorlan::TempDir root_{"vorlan-layout-test-"};
  fs::path dir() const { return root_.path() / "scip" / "local" / "app" / "head"; }
  std::string pointer() const { return read_file(dir() / "current"); }
  // Must match the name flip_pointer gives its temporary in this process; otherwise the planted
  // leftovers and symlink would not be in its way.
  fs::path tmp_pointer() const { return dir() / (".current.tmp-" + std::to_string(::getpid())); }
  void snapshot(const std::string& name, bool with_metadata = true) {
    put_file(dir() / name, "db");
    if (with_metadata) put_file(dir() / metadata_file_name(name), "{}");
  }
};

TEST_F(LayoutDir, PointerIsReplacedWholeAndLeftoverTemporaryOverwritten) {
  fs::create_directories(dir());
  flip_pointer(dir(), "index-a-1.db");
  EXPECT_EQ(pointer(), "index-a-1.db");
  // The leftover is longer than the 12-byte name written next, so reusing it without truncation
  // would leave a stale tail in the pointer.
  put_file(tmp_pointer(), "stale content that is longer than the name");
  flip_pointer(dir(), "index-b-2.db");
  EXPECT_EQ(pointer(), "index-b-2.db");
  EXPECT_FALSE(fs::exists(tmp_pointer()));
}

TEST_F(LayoutDir, TemporaryPointerSymlinkIsNotFollowed) {
  fs::create_directories(dir());
  flip_pointer(dir(), "index-a-1.db");
  const fs::path victim = root_.path() / "victim";
  put_file(victim, "keep me");
  // Writing through this link would overwrite the victim, so the flip has to fail before any byte
  // reaches it.
  fs::create_symlink(victim, tmp_pointer());
  EXPECT_THROW(flip_pointer(dir(), "index-b-2.db"), vorlan::Error);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(pointer(), "index-a-1.db");  // the live pointer is untouched by a failed flip
}

TEST_F(LayoutDir, FailedFlipRemovesItsTemporary) {
  // A non-empty directory in the pointer's place cannot be renamed over.
  put_file(dir() / "current" / "inside", "x");
  EXPECT_THROW(flip_pointer(dir(), "index-a-1.db"), vorlan::Error);
  EXPECT_FALSE(fs::exists(tmp_pointer()));
}

TEST_F(LayoutDir, PointerFileIsTrimmedAndItsAbsenceIsNone) {
  EXPECT_EQ(read_pointer_file(dir()), std::nullopt);
  put_file(dir() / "current", " index-a-1.db\n");
  EXPECT_EQ(read_pointer_file(dir()), "index-a-1.db");
  // A blank pointer reads as an empty string, not as none, which lets a caller tell an empty
  // pointer from a missing one.
  put_file(dir() / "current", "\n");
  EXPECT_EQ(read_pointer_file(dir()), "");
  // The byte 0xff never occurs in valid UTF-8, so the content is rejected instead of being passed
  // on as a name.
  put_file(dir() / "current", "\xff");
  EXPECT_THROW(read_pointer_file(dir()), vorlan::UnicodeDecodeError);
}

TEST_F(LayoutDir, RetirementRemovesEverySnapshotButTheKeptOne) {
  EXPECT_TRUE(retire_snapshots(dir(), "index-x.db").empty());  // no directory

  snapshot("index-c1-aaa.db");
  EXPECT_TRUE(retire_snapshots(dir(), "index-c1-aaa.db").empty());

  snapshot("index-c0.db");                         // legacy name with legacy metadata
  snapshot("index-c2-bbb.db", /*with_metadata=*/false);
  snapshot("index-c3-ccc.db");
  put_file(dir() / "current", "index-c3-ccc.db");
  put_file(dir() / ".current.tmp-1", "x");
  put_file(dir() / "notes.txt", "x");
  // The result lists the removed snapshots in name order. Their metadata goes too but is not
  // listed, while the notes and the temporary of running process 1 stay.
  auto removed = retire_snapshots(dir(), "index-c3-ccc.db");
  EXPECT_EQ(removed, (std::vector<fs::path>{dir() / "index-c0.db", dir() / "index-c1-aaa.db", dir() / "index-c2-bbb.db"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"current", ".current.tmp-1", "notes.txt", "index-c3-ccc.db",
                                         "index-c3-ccc.metadata.json"}));
  // A keep name matching nothing retires every snapshot but the one the pointer names.
  EXPECT_TRUE(retire_snapshots(dir(), "nothing").empty());
  fs::remove(dir() / "current");
  // With neither a matching keep name nor a pointer, nothing protects index-c3-ccc.db, and it
  // becomes the one removal.
  EXPECT_EQ(retire_snapshots(dir(), "nothing").size(), 1u);
}

// What killed runs leave: a metadata file whose snapshot went first, and the
// temporary pointer of a process that no longer runs.
TEST_F(LayoutDir, RetirementSweepsWhatKilledRunsLeft) {
  // The child exits at once and is reaped, because an unreaped child would still hold its process
  // id and seem to be running.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string own_temporary = ".current.tmp-" + std::to_string(::getpid());
  snapshot("index-c1-aaa.db");
  snapshot("index-c2-bbb.db");
  put_file(dir() / "current", "index-c1-aaa.db\n");
  put_file(dir() / "index-c0-zzz.metadata.json", "{}");
  put_file(dir() / (".current.tmp-" + std::to_string(dead)), "index-c0-zzz.db");
  put_file(dir() / own_temporary, "index-c9.db");  // this process still runs
  // One snapshot is protected by the pointer and the other by the keep name. The result is empty
  // although two leftovers are deleted, as it reports snapshots only.
  EXPECT_TRUE(retire_snapshots(dir(), "index-c2-bbb.db").empty());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"current", own_temporary, "index-c1-aaa.db", "index-c1-aaa.metadata.json",
                                         "index-c2-bbb.db", "index-c2-bbb.metadata.json"}));
}

TEST_F(LayoutDir, RemovalTakesTheWholeDirectoryAndToleratesItsAbsence) {
  snapshot("index-a-1.db");
  put_file(dir() / "current", "index-a-1.db");
  remove_index_dir(dir());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_NO_THROW(remove_index_dir(dir()));
}

}  // namespace
}  // namespace vorlan::storeread
