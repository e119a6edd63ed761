/*
 * Checks the read side of a snapshot: listing a file's declarations, finding them by dotted name
 * and reporting each file's coverage. The main suite writes one database up front, by capturing a
 * git repository, building its syntax tables and copying them in beside the converter's tables.
 * Each of its tests then opens that file read-only through its own connection, so their order does
 * not matter. A separate test runs the probes on databases that hold just one of the two table
 * sets.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "synsnap/fixtures.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::synsnap {
namespace {

using ::testing::ElementsAre;
using vorlan::testing::GitRepo;

// Yields three declarations in this order: make, Shape and Shape.area. The tests address them by
// index 0, 1 and 2.
const std::string A_PY = "def make():\n    pass\n\nclass Shape:\n    def area(self):\n        return 0\n";
// Repeats the method name area, so that one search can match in both files.
const std::string B_PY = "class Other:\n    def area(self):\n        return 1\n";

// Keeps the order of the input, so the ElementsAre checks also pin the order of the results.
std::vector<std::string> qualified(const std::vector<syntax::SyntaxSymbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms) out.push_back(s.file_path + ":" + s.qualified_name);
  return out;
}

// A finished snapshot of a small repository in which SCIP covers b.py's
// definitions and nothing else.
class LookupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new GitRepo();
    work_ = new TempDir("synsnap-lookups-");
    repo_->write("a.py", A_PY);
    repo_->write("b.py", B_PY);
    // The link gives CoverageOfAFile its skipped entry with the reason "symlink".
    ASSERT_EQ(::symlink("a.py", (repo_->path() / "link.py").c_str()), 0);
    repo_->commit_all();
    syntax::ParserPool pool;
    SourceManifest m = capture_sources(repo_->path(), work_->path() / "scratch");
    build_synsnap(work_->path() / "syntax.db", m, {.pool = pool});
    sqlite::Connection c(work_->path() / "index.db");
    fixtures::create_converter_tables(c);
    // Role 1 marks a definition, which makes b.py covered. No document row is added for a.py, so
    // its declarations stay uncovered.
    fixtures::add_chunk(c, fixtures::add_document(c, "b.py"), {{"python . . . b/Other#area().", 1}});
    copy_syntax_tables(work_->path() / "syntax.db", c);
    finalize_snapshot(c, {"g", "c", "t", "s", "available"});
  }
  static void TearDownTestSuite() {
    delete work_;
    delete repo_;
  }

  static GitRepo* repo_;
  static TempDir* work_;
  // gtest builds a new fixture object for each test, after SetUpTestSuite has run, so the file
  // exists by the time this opens it.
  sqlite::Connection conn{work_->path() / "index.db", sqlite::OpenMode::ReadOnly};
  syntax::ParserPool pool;
};
GitRepo* LookupsTest::repo_ = nullptr;
TempDir* LookupsTest::work_ = nullptr;

TEST_F(LookupsTest, FileSymbolsAreTheExtractedDeclarationsInSelectionOrder) {
  std::vector<syntax::SyntaxSymbol> syms = file_symbols(conn, "a.py");
  // Extracting the same text again supplies the expected records, so a value lost or altered in
  // storage shows up as a difference.
  EXPECT_EQ(syms, syntax::extract_file("a.py", A_PY, "python", pool).symbols);
  ASSERT_EQ(syms.size(), 3u);
  EXPECT_EQ(syms[0].parent_symbol, std::nullopt);
  // The parent is recorded by its symbol, not by its name: Shape.area points to Shape.
  EXPECT_EQ(syms[2].parent_symbol, syms[1].symbol);
  for (std::size_t i = 1; i < syms.size(); ++i)
    EXPECT_LT(syms[i - 1].selection.start_byte, syms[i].selection.start_byte);
  EXPECT_TRUE(file_symbols(conn, "missing.py").empty());

  EXPECT_EQ(get_syntax_symbol(conn, syms[2].symbol), syms[2]);
  EXPECT_EQ(get_syntax_symbol(conn, "syntax:nothing"), std::nullopt);
}

TEST_F(LookupsTest, FindMatchesDottedSuffixesAmongUncoveredFiles) {
  EXPECT_THAT(qualified(find_syntax_symbols(conn, "area")), ElementsAre("a.py:Shape.area"));
  EXPECT_THAT(qualified(find_syntax_symbols(conn, "area", {.uncovered_only = false})),
              ElementsAre("a.py:Shape.area", "b.py:Other.area"));
  EXPECT_THAT(qualified(find_syntax_symbols(conn, "Other.area", {.uncovered_only = false})),
              ElementsAre("b.py:Other.area"));
  // The same query succeeds above with the filter off; here b.py is covered, so the default
  // options hide it.
  EXPECT_TRUE(find_syntax_symbols(conn, "Other.area").empty());
  // Matching is case-sensitive, so shape.area does not find Shape.area.
  EXPECT_TRUE(find_syntax_symbols(conn, "shape.area").empty());
  EXPECT_TRUE(find_syntax_symbols(conn, "nothing").empty());
  // The records are the whole stored declarations.
  std::vector<syntax::SyntaxSymbol> found = find_syntax_symbols(conn, "Shape.area");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], file_symbols(conn, "a.py")[2]);
}

TEST_F(LookupsTest, CoverageOfAFile) {
  EXPECT_EQ(file_coverage(conn, "a.py"), std::make_pair(std::string("parsed"), std::optional<std::string>()));
  EXPECT_EQ(file_coverage(conn, "link.py"), std::make_pair(std::string("skipped"), std::optional<std::string>("symlink")));
  EXPECT_EQ(file_coverage(conn, "missing.py"), std::make_pair(std::string("unknown"), std::optional<std::string>()));
  // Both flags are true for b.py, which has a converter document with a definition in it, and
  // false for a.py, which has no document row.
  EXPECT_EQ(file_provider_coverage(conn, "b.py"), (FileProviderCoverage{"parsed", std::nullopt, true, true}));
  EXPECT_EQ(file_provider_coverage(conn, "a.py"), (FileProviderCoverage{"parsed", std::nullopt, false, false}));
  // A file the snapshot does not know gives no value here, whereas file_coverage reports it with
  // the status "unknown".
  EXPECT_EQ(file_provider_coverage(conn, "missing.py"), std::nullopt);
}

TEST(LookupsShapes, ProbesTellTheSnapshotShapesApart) {
  TempDir dir("synsnap-shapes-");
  sqlite::Connection legacy(dir.path() / "legacy.db");
  fixtures::create_converter_tables(legacy);
  EXPECT_FALSE(has_syntax_tables(legacy));
  EXPECT_TRUE(has_scip_tables(legacy));
  // Lookups never look first: the missing table is the database's error.
  EXPECT_THROW(file_symbols(legacy, "a.py"), sqlite::SqliteError);
  EXPECT_THROW(get_syntax_symbol(legacy, "x"), sqlite::SqliteError);
  EXPECT_THROW(find_syntax_symbols(legacy, "x"), sqlite::SqliteError);
  EXPECT_THROW(file_coverage(legacy, "a.py"), sqlite::SqliteError);
  EXPECT_THROW(file_provider_coverage(legacy, "a.py"), sqlite::SqliteError);

  sqlite::Connection syntax_only(dir.path() / "syntax.db");
  syntax_only.exec(SYNTAX_SCHEMA);
  EXPECT_TRUE(has_syntax_tables(syntax_only));
  EXPECT_FALSE(has_scip_tables(syntax_only));
}

}  // namespace
}  // namespace vorlan::synsnap
