/*
 * Exercises the durable copy and publish helpers and the navigation-data check against real files
 * and SQLite databases in a temporary directory. The fixture derives the index directory of a
 * repository called app from a temporary root, and the tests call the functions through the detail
 * namespace that declares them. Publication is judged by its result on disk: the database, the
 * metadata file beside it, and the text of the current file, which holds the name of the live
 * database.
 */
#include "vorlan/indexer/publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/support.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::indexer::detail {
namespace {

using vorlan::testing::put_file;

class PublishDir : public ::testing::Test {
 protected:
  vorlan::TempDir root_{"vorlan-publish-test-"};
  config::Root root() const { return root_.path(); }
  fs::path dir() const { return config::index_dir("app", root()); }
  std::string pointer() const { return read_file(dir() / "current"); }
  void make_db(const std::string& name, const std::string& sql = "CREATE TABLE t (x)") {
    // SQLite creates a database file but not its parent directories, so these must exist before
    // the connection opens.
    fs::create_directories(dir());
    sqlite::Connection c(dir() / name);
    c.exec(sql);
  }
};

TEST_F(PublishDir, DurableCopyKeepsBytesAndPermissionBitsAndNeverOverwrites) {
  const fs::path src = root_.path() / "src.db";
  put_file(src, std::string(200000, 'x'));
  ::chmod(src.c_str(), 0640);
  fs::create_directories(dir());
  copy_file_durable(src, dir() / "copy.db");
  EXPECT_EQ(read_file(dir() / "copy.db"), std::string(200000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "copy.db").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. Under the common umask 022 a newly created file
  // would end up as 0644, so 0640 shows that the bits came from the source.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THROW(copy_file_durable(src, dir() / "copy.db"), vorlan::Error);
  EXPECT_THROW(write_new_file_durable(dir() / "copy.db", "x"), vorlan::Error);

  // Published from the same file system: the bytes and bits without a copy,
  // and still never over an existing name.
  publish_file_durable(src, dir() / "published.db");
  EXPECT_EQ(read_file(dir() / "published.db"), std::string(200000, 'x'));
  struct stat pub {}, source {};
  ASSERT_EQ(::stat((dir() / "published.db").c_str(), &pub), 0);
  ASSERT_EQ(::stat(src.c_str(), &source), 0);
  EXPECT_EQ(pub.st_mode & 07777, 0640u);
  // An equal inode number means the published name is a hard link to the source and not a second
  // copy, which is why the data outlives the removal of src below.
  EXPECT_EQ(pub.st_ino, source.st_ino);
  fs::remove(src);
  EXPECT_EQ(read_file(dir() / "published.db"), std::string(200000, 'x'));
  // The source exists again with other bytes, so the refusal below is due to the taken destination
  // name and not to a missing source.
  put_file(src, "y");
  EXPECT_THROW(publish_file_durable(src, dir() / "published.db"), vorlan::Error);
}

// A failed publication removes what it wrote, whichever step failed, and
// leaves the live snapshot alone.
TEST_F(PublishDir, FailedPublicationRemovesWhatItWrote) {
  const fs::path src = root_.path() / "src.db";
  put_file(src, std::string(100000, 'x'));
  put_file(dir() / "index-live.db", "db");
  put_file(dir() / "index-live.metadata.json", "{}");
  put_file(dir() / "current", "index-live.db");
  // Lists nested paths too, so a leftover temporary or partial file at any depth changes the set;
  // directory iteration order does not matter.
  auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir())) names.insert(e.path().lexically_relative(dir()));
    return names;
  };
  const std::set<std::string> before = entries();

  // The copy fails half way (a directory reads as an error).
  EXPECT_THROW(publish_snapshot(dir(), root_.path(), "index-new-1.db", "{}"), vorlan::Error);
  EXPECT_EQ(entries(), before);
  // The metadata file cannot be created.
  put_file(dir() / "index-new-2.metadata.json", "someone else's");
  EXPECT_THROW(publish_snapshot(dir(), src, "index-new-2.db", "{}"), vorlan::Error);
  // The test takes away its own obstacle. Equality with the earlier set then means that
  // index-new-2.db did not stay behind.
  fs::remove(dir() / "index-new-2.metadata.json");
  EXPECT_EQ(entries(), before);
  // The flip fails: "current" became a directory. Every attempt leaves nothing.
  fs::remove(dir() / "current");
  put_file(dir() / "current" / "keep", "x");
  const std::set<std::string> with_directory = entries();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The rounds use index-new-3.db and index-new-4.db, so the second cannot fail merely because
    // the first used its name.
    EXPECT_THROW(publish_snapshot(dir(), src, "index-new-" + std::to_string(3 + attempt) + ".db", "{}"),
                 vorlan::Error);
    EXPECT_EQ(entries(), with_directory);
  }
  // A publication that succeeds keeps everything.
  fs::remove_all(dir() / "current");
  publish_snapshot(dir(), src, "index-new-5.db", "{\"x\": 1}");
  EXPECT_EQ(read_file(dir() / "current"), "index-new-5.db");
  EXPECT_EQ(read_file(dir() / "index-new-5.metadata.json"), "{\"x\": 1}");
  EXPECT_EQ(read_file(dir() / "index-new-5.db"), std::string(100000, 'x'));
}

TEST_F(PublishDir, NavigationDataNeedsRowsInBothTables) {
  // Chunk rows, mention rows, expected answer. One empty table is enough for false.
  const std::tuple<int, int, bool> cases[] = {{0, 0, false}, {1, 0, false}, {0, 1, false}, {2, 3, true}};
  int n = 0;
  for (auto [chunks, mentions, want] : cases) {
    const std::string name = "nav" + std::to_string(n++) + ".db";
    make_db(name, "CREATE TABLE chunks (id); CREATE TABLE mentions (id);");
    sqlite::Connection c(dir() / name);
    for (int i = 0; i < chunks; ++i) c.exec("INSERT INTO chunks VALUES (1)");
    for (int i = 0; i < mentions; ++i) c.exec("INSERT INTO mentions VALUES (1)");
    EXPECT_EQ(index_has_navigation_data(c), want) << chunks << "/" << mentions;
  }
  // Without a mentions table the check throws; it does not give the false that an empty table
  // gives.
  make_db("nomentions.db", "CREATE TABLE chunks (id)");
  sqlite::Connection c(dir() / "nomentions.db");
  EXPECT_THROW(index_has_navigation_data(c), sqlite::SqliteError);
}

}  // namespace
}  // namespace vorlan::indexer::detail
