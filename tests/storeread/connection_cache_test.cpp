#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/support.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/storeread/storeread.hpp"

namespace fs = std::filesystem;

namespace vorlan::storeread {
namespace {

using vorlan::testing::put_file;

// A data directory of its own for each test, through the environment as the
// command line sees it.
class ConnectionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("VORLAN_DATA_DIR")) old_ = old;
    ::setenv("VORLAN_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("VORLAN_DATA_DIR", old_->c_str(), 1);
    else ::unsetenv("VORLAN_DATA_DIR");
  }

  // Publishes a one-table snapshot named `name` for `slug` under `root` (the
  // environment's data directory when none) and points "current" at it.
  static void publish(const std::string& slug, const std::string& name, const std::string& marker,
                      const config::Root& root = std::nullopt) {
    fs::path dir = config::index_dir(slug, root);
    fs::create_directories(dir);
    {
      sqlite::Connection db(dir / name);
      db.exec("CREATE TABLE t (v TEXT)");
      db.prepare("INSERT INTO t VALUES (?)").bind_all(marker).run();
    }
    put_file(dir / (name.substr(0, name.size() - 3) + ".metadata.json"),
             R"({"project": "local", "repo": ")" + slug + R"(", "branch": "head", "commit_sha": "abc"})");
    put_file(dir / "current", name + "\n");
  }

  static std::string marker_of(SnapshotConnection& conn) {
    return conn.with([](sqlite::Connection& c) {
      auto st = c.prepare("SELECT v FROM t");
      st.step();
      return st.column_text(0);
    });
  }

  TempDir data_{"vorlan-cc-"};
  std::optional<std::string> old_;
};

TEST_F(ConnectionCache, ReadsTheLiveSnapshotOfTheDataDirectory) {
  publish("repo", "snap-1.db", "one");
  auto cache = new_connection_cache();
  auto got = get_connection(*cache, "repo");
  ASSERT_TRUE(got.connection);
  EXPECT_EQ(marker_of(*got.connection), "one");
  ASSERT_TRUE(got.metadata);
  EXPECT_EQ(got.metadata->commit_sha, "abc");
  EXPECT_EQ(got.connection->path(), config::index_dir("repo") / "snap-1.db");

  // A new publication moves the pointer, and the cache follows it.
  publish("repo", "snap-2.db", "two");
  EXPECT_EQ(marker_of(*get_connection(*cache, "repo").connection), "two");

  // close_all closes what the cache handed out.
  cache->close_all();
  EXPECT_TRUE(got.connection->is_closed());
  EXPECT_THROW(got.connection->lease(), sqlite::SqliteError);
}

TEST_F(ConnectionCache, ExplicitRootIsUsedInsteadOfTheEnvironment) {
  TempDir other("vorlan-cc-root-");
  publish("repo", "snap-1.db", "env");
  publish("repo", "snap-9.db", "root", other.path());
  auto cache = new_connection_cache(other.path());
  EXPECT_EQ(marker_of(*get_connection(*cache, "repo").connection), "root");
  cache->close_all();
}

TEST_F(ConnectionCache, NothingPublishedOrUnusableSlugThrows) {
  auto cache = new_connection_cache();
  EXPECT_THROW(get_connection(*cache, "never-indexed"), IndexNotFoundError);

  // A pointer naming a file that does not exist is "nothing published" too.
  fs::create_directories(config::index_dir("dangling"));
  put_file(config::index_dir("dangling") / "current", "gone.db\n");
  EXPECT_THROW(get_connection(*cache, "dangling"), IndexNotFoundError);

  // A slug that is not one path component is refused before any file is read.
  for (const char* bad : {"..", "a/b", ""}) EXPECT_THROW(get_connection(*cache, bad), InvalidArgumentError) << bad;
  EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace vorlan::storeread
