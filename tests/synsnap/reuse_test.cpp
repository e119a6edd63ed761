// The previous snapshot a run reuses and the lifetime of its scratch copies.
#include "vorlan/synsnap/reuse.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"

namespace vorlan::synsnap {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

class PublishDir : public ::testing::Test {
 protected:
  vorlan::TempDir root_{"vorlan-reuse-test-"};
  config::Root root() const { return root_.path(); }
  fs::path dir() const { return config::index_dir("app", root()); }
  void make_db(const std::string& name, const std::string& sql = "CREATE TABLE t (x)") {
    fs::create_directories(dir());
    sqlite::Connection c(dir() / name);
    c.exec(sql);
  }
};

TEST_F(PublishDir, PreviousSnapshotOpensReadOnlyThroughAPlainName) {
  EXPECT_FALSE(open_previous_snapshot("app", root()).has_value());  // nothing published
  make_db("index-a-1.db");
  put_file(dir() / "current", "index-a-1.db\n");  // another tool's line end is trimmed
  auto conn = open_previous_snapshot("app", root());
  ASSERT_TRUE(conn.has_value());
  EXPECT_THROW(conn->exec("INSERT INTO t VALUES (1)"), sqlite::SqliteError);
  conn.reset();

  // A pointer that is not a plain file name of the directory counts as nothing
  // published, even when it names a real database elsewhere.
  make_db("../outside.db");
  for (const std::string& bad : std::vector<std::string>{"", "  \n", "../outside.db", "/etc/passwd", ".", "..", "index-gone.db",
                                std::string("index-a-1.db\0x", 14)}) {
    put_file(dir() / "current", bad);
    EXPECT_FALSE(open_previous_snapshot("app", root()).has_value()) << bad;
  }
  put_file(dir() / "current", "\xff\xfe");
  EXPECT_THROW(open_previous_snapshot("app", root()), vorlan::UnicodeDecodeError);
  // Damage, not a pointer: the run warns and rebuilds.
  fs::remove(dir() / "current");
  fs::create_directory(dir() / "current");
  EXPECT_EQ(vorlan::testing::error_text<vorlan::Error>([&] { open_previous_snapshot("app", root()); }),
            (dir() / "current").string() + " is not a file");
}

TEST_F(PublishDir, DataDirectoryWithUriCharactersOpensTheRightFile) {
  vorlan::TempDir odd{"vorlan-publish-?#%-"};
  config::Root odd_root = odd.path();
  const fs::path d = config::index_dir("app", odd_root);
  fs::create_directories(d);
  { sqlite::Connection c(d / "index-a-1.db"); c.exec("CREATE TABLE marker (x)"); }
  put_file(d / "current", "index-a-1.db");
  auto conn = open_previous_snapshot("app", odd_root);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->has_table("marker"));
}

std::vector<fs::path> copies_of(const SourceManifest& manifest) {
  std::vector<fs::path> out;
  for (const CapturedFile& f : manifest.files)
    if (f.source_path) out.push_back(*f.source_path);
  return out;
}

// The copies stay until every declared reader is done, in either order, and
// a reader that was never declared keeps nobody waiting.
TEST_F(PublishDir, CopiesGoOnlyOnceEveryDeclaredReaderIsDone) {
  GitRepo repo;
  repo.write("a.py", "def a():\n    pass\n");
  repo.write("b.py", "def b():\n    pass\n");
  repo.commit_all();
  syntax::ParserPool pool;
  for (const bool semantic : {false, true}) {
    for (const bool syntax_first : {false, true}) {
      vorlan::TempDir scratch("vorlan-reuse-scratch-");
      PreviousSnapshot previous("app", root());  // nothing published
      ASSERT_EQ(previous.get(), nullptr);
      ScratchCopies copies(scratch.path() / "copies", semantic);
      EXPECT_EQ(copies.syntax_build_reads_last(), !semantic);
      const std::vector<fs::path> written =
          copies_of(copies.capture(repo.path(), nullptr, previous, pool, root_.path() / "stamps"));
      ASSERT_EQ(written.size(), 2u);
      const CopyReader first = syntax_first ? CopyReader::SyntaxBuild : CopyReader::SemanticStage;
      const CopyReader second = syntax_first ? CopyReader::SemanticStage : CopyReader::SyntaxBuild;
      copies.done(first);
      if (semantic) {
        copies.done(first);  // twice is once
        copies.finish();     // nothing started: returns at once
        for (const fs::path& p : written) EXPECT_TRUE(fs::exists(p)) << p << " semantic, first done only";
        copies.done(second);
      } else if (!syntax_first) {
        for (const fs::path& p : written) EXPECT_TRUE(fs::exists(p)) << p << " undeclared reader done";
        copies.done(second);
      }
      copies.finish();
      for (const fs::path& p : written) EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
}

}  // namespace
}  // namespace vorlan::synsnap
