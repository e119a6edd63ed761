/*
 * Builds syntax snapshots from small Git repositories and compares the resulting database rows
 * with the captured manifest, with direct extraction or with another build. A test writes files
 * into the repository, captures them into a scratch directory and passes the manifest to
 * build_synsnap, sometimes with an earlier snapshot whose unchanged rows may be reused. The first
 * fixture uses handmade files for states, reuse, hooks and failures. The second copies installed
 * grammar packages to compare parallel with serial and incremental with fresh builds. Results are
 * read back through separate connections, so only what reached the file counts.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorlan/common/text.hpp"
#include "synsnap/fixtures.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

using fixtures::count;
using ::testing::ElementsAre;
using vorlan::testing::GitRepo;

// Optional members keep SQL NULL apart from empty text, and the defaulted comparison covers every
// member. The member order must match the column order in file_rows(), which fills the struct by
// position.
struct FileRow {
  std::string file_path;
  std::optional<std::string> language, file_hash, parser_identity;
  std::int64_t in_scope, scip_outline, scip_definition;
  std::string state;
  std::optional<std::string> reason;
  bool operator==(const FileRow&) const = default;
};

// Sorting by path gives each file a fixed index, which the tests use to address rows.
std::vector<FileRow> file_rows(sqlite::Connection& c) {
  auto st = c.prepare(
      "SELECT file_path, language, file_hash, parser_identity, in_scope, scip_outline, scip_definition, state, "
      "reason FROM syntax_files ORDER BY file_path");
  std::vector<FileRow> rows;
  while (st.step())
    rows.push_back({st.column_text(0), st.column_opt_text(1), st.column_opt_text(2), st.column_opt_text(3),
                    st.column_int(4), st.column_int(5), st.column_int(6), st.column_text(7), st.column_opt_text(8)});
  return rows;
}

// Values are kept with their SQLite type, so a NULL or a changed type counts as a difference.
// Sorting by symbol makes the result independent of insertion order.
std::vector<std::vector<sqlite::Value>> symbol_rows(sqlite::Connection& c, const std::string& path) {
  auto st = c.prepare("SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) +
                      " FROM syntax_symbols WHERE file_path = ? ORDER BY symbol");
  st.bind(1, path);
  std::vector<std::vector<sqlite::Value>> rows;
  while (st.step()) {
    std::vector<sqlite::Value> row;
    // The bound must equal the number of columns in SYNTAX_SYMBOL_COLUMNS; a column added there
    // would go uncompared until this is raised.
    for (int i = 0; i < 18; ++i) row.push_back(st.column_value(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Yields three symbols: the class, its method and the function.
const std::string A_PY = "class Shape:\n    def area(self):\n        return 0\n\ndef make():\n    return Shape()\n";

class BuildTest : public ::testing::Test {
 protected:
  GitRepo repo;
  TempDir work{"synsnap-build-"};
  syntax::ParserPool pool;

  // Each capture gets its own directory under work. Tests that capture repeatedly pass different
  // names, so the copies of one manifest do not mix with those of another.
  SourceManifest capture(const std::string& name = "scratch") { return capture_sources(repo.path(), work.path() / name); }
  fs::path db(const std::string& name) { return work.path() / name; }
};

TEST_F(BuildTest, EmptyManifestGivesEmptyTablesAndReplacesAStaleFile) {
  fs::path path = db("out/syntax.db");
  // The stale database has to be written before any build has run, so its directory is made here.
  fs::create_directories(path.parent_path());
  {
    // The inner scope closes this connection before the build replaces the file.
    sqlite::Connection stale(path);
    stale.exec("CREATE TABLE leftover (x); INSERT INTO leftover VALUES (1);");
  }
  SyntaxBuildReport report = build_synsnap(path, SourceManifest{{}, ""}, {.pool = pool});
  EXPECT_EQ(report, SyntaxBuildReport{});
  sqlite::Connection c(path, sqlite::OpenMode::ReadOnly);
  EXPECT_FALSE(detail::has_table(c, "leftover"));
  for (const char* t : {"syntax_files", "syntax_symbols", "vorlan_snapshot"}) {
    EXPECT_TRUE(detail::has_table(c, t)) << t;
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  // SQLite names its automatic indexes sqlite_autoindex_..., so the pattern counts only indexes
  // created by name.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'syntax_symbols_%'"), 3);
}

// Below a regular file no directory can be made: the failure is one of ours,
// naming the directory.
TEST_F(BuildTest, ADirectoryThatCannotBeMadeIsNamedInTheError) {
  vorlan::testing::put_file(work.path() / "file", "");
  const fs::path below = work.path() / "file" / "dir";
  EXPECT_EQ(vorlan::testing::error_text<Error>([&] { capture_sources(repo.path(), below); }),
            "cannot create directory " + below.string() + ": Not a directory");
  // The build creates the parent directory of its output path, so the error names that directory
  // and not syntax.db.
  EXPECT_EQ(vorlan::testing::error_text<Error>([&] { build_synsnap(below / "syntax.db", SourceManifest{{}, ""}, {.pool = pool}); }),
            "cannot create directory " + below.string() + ": Not a directory");
}

// Every kind of manifest entry, and the counters against the stored rows.
TEST_F(BuildTest, WritesOneRowPerEntryAndCountsInScopeStates) {
  repo.write("a.py", A_PY);
  // The byte 0xFF cannot occur in UTF-8, which makes this file fail.
  repo.write("bad.py", "x = '\xff'\n");
  // The parser recovers from the broken second definition, so ok() is still extracted and the
  // state is partial instead of failed.
  repo.write("broken.py", "def ok():\n    pass\n\ndef (:\n");
  repo.write("notes.txt", "n\n");
  // One byte above the limit, the smallest size that is skipped.
  repo.write("over.py", std::string(static_cast<std::size_t>(MAX_SOURCE_BYTES) + 1, '#'));
  repo.write("node_modules/dep.py", "d = 1\n");
  ASSERT_EQ(::symlink("a.py", (repo.path() / "link.py").c_str()), 0);
  repo.commit_all();
  SourceManifest m = capture();
  SyntaxBuildReport report = build_synsnap(db("syntax.db"), m, {.pool = pool});
  // Seven rows are stored but only five are counted. link.py and node_modules/dep.py are skipped
  // too, yet they are out of scope, so the single skipped file is over.py.
  EXPECT_EQ(report.counts, (CoverageCounts{.parsed = 1, .partial = 1, .failed = 1, .skipped = 1, .unsupported = 1}));
  EXPECT_EQ(report.reused_files, 0);

  sqlite::Connection c(db("syntax.db"), sqlite::OpenMode::ReadOnly);
  std::vector<FileRow> rows = file_rows(c);
  ASSERT_EQ(rows.size(), 7u);
  const std::string id = syntax::grammar_identity("python");
  // Takes the expected hash from the manifest, which ties the stored value to the capture. Both
  // returns must have the same optional type for the lambda's return type to be deduced.
  auto hash = [&](const std::string& p) {
    for (const auto& f : m.files)
      if (f.file_path == p) return f.file_hash;
    return std::optional<std::string>();
  };
  EXPECT_EQ(rows[0], (FileRow{"a.py", "python", hash("a.py"), id, 1, 0, 0, "parsed", std::nullopt}));
  EXPECT_EQ(rows[1].state, "failed");
  // A failed file still records the grammar identity. Later builds need it to reuse the failure
  // without parsing again.
  EXPECT_EQ(rows[1].parser_identity, id);
  EXPECT_TRUE(rows[1].reason && !rows[1].reason->empty());
  EXPECT_EQ(rows[2], (FileRow{"broken.py", "python", hash("broken.py"), id, 1, 0, 0, "partial",
                              "grammar produced error or missing nodes"}));
  EXPECT_EQ(rows[3], (FileRow{"link.py", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "skipped", "symlink"}));
  EXPECT_EQ(rows[4], (FileRow{"node_modules/dep.py", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "skipped",
                              "ignored directory"}));
  // An unsupported file is in scope, unlike the two rows before it, but has neither language nor
  // hash.
  EXPECT_EQ(rows[5], (FileRow{"notes.txt", std::nullopt, std::nullopt, std::nullopt, 1, 0, 0, "unsupported",
                              "unsupported extension"}));
  // The language is known from the name, while hash and identity stay NULL because the content was
  // not processed.
  EXPECT_EQ(rows[6], (FileRow{"over.py", "python", std::nullopt, std::nullopt, 1, 0, 0, "skipped",
                              "file exceeds 1 MiB syntax limit"}));

  // The symbol rows are exactly what extraction yields for the bytes.
  syntax::ParsedSyntax parsed = syntax::extract_file("a.py", A_PY, "python", pool);
  ASSERT_EQ(parsed.symbols.size(), 3u);
  // Sorting by selection start brings the rows into the order of parsed.symbols, so the loop can
  // step through both together.
  auto st = c.prepare("SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) +
                      " FROM syntax_symbols WHERE file_path = 'a.py' ORDER BY selection_start_byte");
  for (const syntax::SyntaxSymbol& s : parsed.symbols) {
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), s.symbol);
    EXPECT_EQ(st.column_text(2), s.name);
    EXPECT_EQ(st.column_text(3), s.qualified_name);
    EXPECT_EQ(st.column_text(4), symbols::to_text(s.kind));
    EXPECT_EQ(st.column_opt_text(5), s.parent_symbol);
    // Columns 6 to 11 hold the declaration span and 12 to 17 the selection span, in the member
    // order of Span. The extra parentheses keep the commas inside the braces from splitting the
    // macro arguments.
    EXPECT_EQ((syntax::Span{st.column_int(6), st.column_int(7), st.column_int(8), st.column_int(9),
                            st.column_int(10), st.column_int(11)}),
              s.declaration);
    EXPECT_EQ((syntax::Span{st.column_int(12), st.column_int(13), st.column_int(14), st.column_int(15),
                            st.column_int(16), st.column_int(17)}),
              s.selection);
  }
  // No row may be left over, so the table holds no symbol that extraction did not return.
  EXPECT_FALSE(st.step());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_symbols WHERE file_path = 'bad.py'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_symbols WHERE file_path = 'broken.py'"), 1);
  // Counting from the stored table must give the same numbers as the report collected during the
  // build.
  EXPECT_EQ(detail::coverage_counts_from_syntax_files(c), report.counts);
}

TEST_F(BuildTest, ReusesRowsOfUnchangedFilesUnderTheSameIdentity) {
  repo.write("a.py", A_PY);
  repo.write("bad.py", "x = '\xff'\n");
  repo.write("broken.py", "def ok():\n    pass\n\ndef (:\n");
  repo.write("c.py", "def c():\n    pass\n");
  repo.write("d.py", "def d():\n    pass\n");
  repo.write("over.py", std::string(static_cast<std::size_t>(MAX_SOURCE_BYTES) + 1, '#'));
  repo.commit_all();
  build_synsnap(db("first.db"), capture("s1"), {.pool = pool});
  {
    // As a published snapshot would hold them: coverage bits set, and one file
    // extracted under another grammar identity.
    sqlite::Connection first(db("first.db"));
    first.exec("UPDATE syntax_files SET scip_outline = 1, scip_definition = 1 WHERE file_path = 'a.py'");
    first.exec("UPDATE syntax_files SET parser_identity = 'older' WHERE file_path = 'c.py'");
  }
  // These edits are not committed; the capture reads the working tree, so they still take effect.
  repo.write("d.py", "def d2():\n    pass\n");
  repo.write("over.py", "def small():\n    pass\n");

  sqlite::Connection previous(db("first.db"), sqlite::OpenMode::ReadOnly);
  SyntaxBuildReport report = build_synsnap(db("second.db"), capture("s2"), {.pool = pool, .previous = &previous});
  EXPECT_EQ(report.reused_files, 3);  // a.py, bad.py, broken.py
  // Reused files count under their stored state. The four parsed files are a.py, c.py, d.py and
  // over.py, of which only a.py was reused.
  EXPECT_EQ(report.counts, (CoverageCounts{.parsed = 4, .partial = 1, .failed = 1}));

  sqlite::Connection second(db("second.db"), sqlite::OpenMode::ReadOnly);
  std::vector<FileRow> before = file_rows(previous), after = file_rows(second);
  ASSERT_EQ(after.size(), 6u);
  for (int i : {0, 1, 2}) {  // reused: same values, coverage bits reset
    FileRow expected = before[static_cast<std::size_t>(i)];
    // Coverage bits belong to the snapshot they were set in, so a reused row starts again at 0.
    // Only a.py had them set.
    expected.scip_outline = expected.scip_definition = 0;
    EXPECT_EQ(after[static_cast<std::size_t>(i)], expected);
    EXPECT_EQ(symbol_rows(second, expected.file_path), symbol_rows(previous, expected.file_path));
  }
  EXPECT_EQ(after[1].state, "failed");
  const std::string id = syntax::grammar_identity("python");
  EXPECT_EQ(after[3].parser_identity, id);  // c.py extracted again under the current identity
  // Only the stored identity of c.py was altered, not its bytes, so extracting it again gives the
  // same symbols.
  EXPECT_EQ(symbol_rows(second, "c.py"), symbol_rows(previous, "c.py"));
  // Index 4 is d.py in both lists, since the manifest and the rows are sorted by path. The
  // repository has not changed since s2, so a new capture gives the same hash.
  EXPECT_EQ(after[4].file_hash, capture("s3").files[4].file_hash);  // d.py from its new bytes
  EXPECT_EQ(count(second, "SELECT COUNT(*) FROM syntax_symbols WHERE name = 'd2'"), 1);
  EXPECT_EQ(after[5].state, "parsed");  // over.py: a NULL identity is never reused
}

TEST_F(BuildTest, PreviousSnapshotWithoutSyntaxTablesReusesNothing) {
  repo.write("a.py", A_PY);
  repo.commit_all();
  {
    sqlite::Connection legacy(db("legacy.db"));
    // This database has the converter's tables but no syntax tables. The build must treat it as
    // having nothing to reuse and must not fail on it.
    fixtures::create_converter_tables(legacy);
  }
  sqlite::Connection previous(db("legacy.db"), sqlite::OpenMode::ReadOnly);
  SyntaxBuildReport report = build_synsnap(db("syntax.db"), capture(), {.pool = pool, .previous = &previous});
  EXPECT_EQ(report.reused_files, 0);
  EXPECT_EQ(report.counts.parsed, 1);
}

// Holds copies of the text, so a record stays valid after the hook has returned and its view and
// tree are gone.
struct HookCall {
  std::string path;
  std::string data;
  std::string root_type;
  bool operator==(const HookCall&) const = default;
};

TEST_F(BuildTest, HookGetsATreeForRequestedFilesInManifestOrder) {
  repo.write("a.py", A_PY);
  repo.write("bad.py", "x = '\xff'\n");
  repo.write("d.py", "def d():\n    pass\n");
  repo.write("notes.txt", "n\n");
  repo.write("over.py", std::string(static_cast<std::size_t>(MAX_SOURCE_BYTES) + 1, '#'));
  repo.write("node_modules/dep.py", "d = 1\n");
  repo.commit_all();
  build_synsnap(db("first.db"), capture("s1"), {.pool = pool});
  repo.write("d.py", "def d2():\n    pass\n");
  sqlite::Connection previous(db("first.db"), sqlite::OpenMode::ReadOnly);

  std::vector<HookCall> calls;
  ParsedHook hook = [&](const CapturedFile& f, std::string_view data, const syntax::Tree& tree) {
    calls.push_back({f.file_path, std::string(data), std::string(tree.root().type())});
  };
  // Asking for a file does not guarantee a call. notes.txt, over.py and node_modules/dep.py are
  // not parsed, and absent.py is not in the manifest; all four are passed over silently.
  std::set<std::string, std::less<>> wanted = {"d.py",     "a.py",    "bad.py", "notes.txt",
                                               "over.py", "node_modules/dep.py", "absent.py"};
  SyntaxBuildReport report = build_synsnap(
      db("second.db"), capture("s2"), {.pool = pool, .previous = &previous, .parse_for = wanted, .on_parsed = hook});
  // Parsing a.py and bad.py for the hook does not turn them into extracted files: their rows are
  // still reused, and only d.py is new.
  EXPECT_EQ(report.reused_files, 2);
  // a.py reused, bad.py reused and invalid UTF-8, d.py extracted.
  EXPECT_THAT(calls, ElementsAre(HookCall{"a.py", A_PY, "module"}, HookCall{"bad.py", "x = '\xff'\n", "module"},
                                 HookCall{"d.py", "def d2():\n    pass\n", "module"}));

  calls.clear();
  // A hook without requested paths is not called, and requested paths without a hook, as in the
  // next build, are harmless.
  build_synsnap(db("third.db"), capture("s3"), {.pool = pool, .on_parsed = hook});
  EXPECT_TRUE(calls.empty());
  EXPECT_NO_THROW(build_synsnap(db("fourth.db"), capture("s4"), {.pool = pool, .parse_for = wanted}));
}

TEST_F(BuildTest, FailureLeavesOnlyTheEmptySchema) {
  repo.write("a.py", A_PY);
  repo.write("b.py", "def b():\n    pass\n");
  repo.commit_all();
  SourceManifest m = capture();
  ParsedHook hook = [](const CapturedFile&, std::string_view, const syntax::Tree&) {
    throw std::runtime_error("hook failed");
  };
  // The hook fails on b.py, after a.py in manifest order. The rows of a.py must be missing as
  // well, so the file rows are stored all together or not at all.
  EXPECT_THROW(build_synsnap(db("syntax.db"), m, {.pool = pool, .parse_for = {"b.py"}, .on_parsed = hook}),
               std::runtime_error);
  sqlite::Connection c(db("syntax.db"), sqlite::OpenMode::ReadOnly);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_files"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_symbols"), 0);

  // A scratch copy that vanished, or one never made for a file that must be
  // extracted, ends the build the same way.
  fs::remove(*m.files[1].source_path);
  EXPECT_THROW(build_synsnap(db("syntax.db"), m, {.pool = pool}), Error);
  // Opened after the second build, so it reads what that build left at the path.
  sqlite::Connection c2(db("syntax.db"), sqlite::OpenMode::ReadOnly);
  EXPECT_EQ(count(c2, "SELECT COUNT(*) FROM syntax_files"), 0);
  // An empty source_path says that no copy was made. That is fine for a file whose rows are
  // reused, but here there is no previous snapshot, so b.py must be read.
  m.files[1].source_path.reset();
  EXPECT_EQ(vorlan::testing::error_text<Error>([&] { build_synsnap(db("syntax.db"), m, {.pool = pool, .workers = 1}); }),
            "no scratch copy of 'b.py' to read");
}

// Every row of both tables, in storage order, so that two builds can be
// compared row for row.
std::vector<std::vector<sqlite::Value>> all_rows(sqlite::Connection& c, const std::string& table,
                                                 const std::string& order) {
  return vorlan::testing::query_rows(c, "SELECT * FROM " + table + " ORDER BY " + order);
}

// The grammar packages installed for the build: real C, C++, JavaScript,
// TypeScript, Rust, Go, Python and shell sources that nobody here wrote.
class RealTreeBuildTest : public BuildTest {
 protected:
  void SetUp() override {
    const fs::path modules = fs::path(VORLAN_SOURCE_DIR) / "deps" / "node_modules";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(modules)) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      if (entry.path().filename().string().rfind("tree-sitter-", 0) != 0) continue;
      for (const auto& f : fs::recursive_directory_iterator(entry.path(), fs::directory_options::follow_directory_symlink)) {
        const std::string ext = f.path().extension().string();
        // Leaves out compiled modules and files above 1048576 bytes, which is 1 MiB.
        if (!f.is_regular_file() || f.file_size() > 1048576 || ext == ".node" || ext == ".wasm") continue;
        // Paths stay relative to the package directory, so a file lands under its package name, as
        // in tree-sitter-c/new.c further down.
        const fs::path rel = fs::relative(f.path(), modules);
        fs::create_directories((repo.path() / rel).parent_path());
        fs::copy_file(f.path(), repo.path() / rel);
        ++files;
      }
    }
    // GTEST_SKIP returns from SetUp and the test body does not run, so the missing commit does no
    // harm.
    if (files < 100) GTEST_SKIP() << "the grammar packages are not installed under " << modules;
    repo.commit_all();
  }

  // The order arguments decide how strict the comparison is: "rowid" also demands the same
  // insertion order, while a path or symbol order compares content only.
  void expect_same_rows(sqlite::Connection& a, sqlite::Connection& b, const std::string& files_order,
                        const std::string& symbols_order) {
    EXPECT_EQ(all_rows(a, "syntax_files", files_order), all_rows(b, "syntax_files", files_order));
    auto sa = all_rows(a, "syntax_symbols", symbols_order), sb = all_rows(b, "syntax_symbols", symbols_order);
    // Two empty tables would also be equal, so a minimum number of symbols is required.
    EXPECT_GT(sa.size(), 1000u);
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of thousands of
    // rows.
    EXPECT_TRUE(sa == sb) << sa.size() << " against " << sb.size() << " symbol rows";
  }
};

TEST_F(RealTreeBuildTest, ParallelBuildWritesTheRowsOfASerialBuild) {
  // Both builds read the copies of this one manifest. The serial build has to run first because
  // the parallel one deletes them.
  SourceManifest m = capture();
  SyntaxBuildReport serial = build_synsnap(db("serial.db"), m, {.pool = pool, .workers = 1});
  // The parallel build also removes each copy once read.
  SyntaxBuildReport parallel = build_synsnap(db("parallel.db"), m, {.pool = pool, .remove_copies = true, .workers = 4});
  EXPECT_EQ(serial, parallel);
  for (const CapturedFile& f : m.files)
    if (f.source_path) EXPECT_FALSE(fs::exists(*f.source_path)) << f.file_path;
  EXPECT_GT(serial.counts.parsed, 50);
  sqlite::Connection a(db("serial.db"), sqlite::OpenMode::ReadOnly), b(db("parallel.db"), sqlite::OpenMode::ReadOnly);
  // Storage order must match too, so four workers may finish in any order but their rows have to
  // be written in the serial order.
  expect_same_rows(a, b, "rowid", "rowid");
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'syntax_symbols_%'"), 3);
}

// A few changed, added and removed files: the build starts from the previous
// snapshot's file, and its rows equal those of a build from nothing.
TEST_F(RealTreeBuildTest, IncrementalBuildEqualsAFreshOne) {
  build_synsnap(db("first.db"), capture("s1"), {.pool = pool});
  {
    sqlite::Connection first(db("first.db"));
    // Sets a coverage bit on every seventh row. A fresh build has 0 there, so the comparison below
    // fails if an incremental build carries the bit over.
    first.exec("UPDATE syntax_files SET scip_outline = 1 WHERE rowid % 7 = 0");
  }
  // The first tracked, in-scope path with this suffix.
  auto first_tracked = [&](const std::string& suffix) {
    for (std::string_view line : split(repo.git({"ls-files"}), "\n"))
      if (ends_with(line, suffix) && line.find("node_modules") == std::string_view::npos) return std::string(line);
    return std::string();
  };
  // The suffixes differ, so the removed and the changed file cannot be the same one.
  const std::string removed = first_tracked(".js"), changed = first_tracked(".c");
  // An empty path would make the removal below aim at the repository root.
  ASSERT_FALSE(removed.empty() || changed.empty());
  fs::remove(repo.path() / removed);
  repo.write("tree-sitter-c/new.c", "int added(void) { return 1; }\n");
  // An unsupported file gets a row but needs no copy, so it does not add to the copies counted
  // below.
  repo.write("tree-sitter-c/only.txt", "notes\n");
  repo.write(changed, "static int changed_now(int x) { return x; }\n");
  repo.commit_all();

  sqlite::Connection previous(db("first.db"), sqlite::OpenMode::ReadOnly);
  // As an index run without the semantic stage captures: no copies of the
  // files whose rows are reused.
  const auto reused = reusable_hashes(previous, pool);
  SourceManifest m = capture_sources(repo.path(), work.path() / "s2", {.reused = &reused});
  std::size_t copies = 0;
  for (const CapturedFile& f : m.files) copies += f.source_path ? 1 : 0;
  EXPECT_EQ(copies, 2u);  // the changed and the new file
  SyntaxBuildReport incremental = build_synsnap(db("second.db"), m, {.pool = pool, .previous = &previous});
  SyntaxBuildReport fresh = build_synsnap(db("fresh.db"), capture("s3"), {.pool = pool});
  EXPECT_EQ(incremental.counts, fresh.counts);
  // The sum is the number of files that go through extraction in a fresh build. Two of them, the
  // changed and the new file, could not be reused; skipped and unsupported files do not count as
  // reused.
  EXPECT_EQ(incremental.reused_files, fresh.counts.parsed + fresh.counts.partial + fresh.counts.failed - 2);
  sqlite::Connection a(db("second.db"), sqlite::OpenMode::ReadOnly), b(db("fresh.db"), sqlite::OpenMode::ReadOnly);
  // Rows kept from the previous file and rows added later need not be stored in the fresh build's
  // order, so both sides are sorted by key.
  expect_same_rows(a, b, "file_path", "symbol");
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM syntax_symbols WHERE name = 'changed_now'"), 1);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM syntax_files WHERE file_path = '" + removed + "'"), 0);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM vorlan_snapshot"), 0);
}

TEST(HasTable, MatchesOnlyTablesOfTheMainDatabaseByExactName) {
  TempDir dir("synsnap-hastable-");
  sqlite::Connection c(dir.path() / "main.db");
  // Only syntax_files is created, and that is enough for has_syntax_tables() below. documents is a
  // view, which must not pass for a table.
  c.exec("CREATE TABLE syntax_files (x); CREATE VIEW documents AS SELECT 1;");
  {
    sqlite::Connection other(dir.path() / "other.db");
    other.exec("CREATE TABLE vorlan_snapshot (x)");
  }
  // Makes vorlan_snapshot reachable through this connection, though not in its main database, so
  // the lookup must still miss it.
  sqlite::ScopedAttach attach(c, dir.path() / "other.db", "other");
  EXPECT_TRUE(detail::has_table(c, "syntax_files"));
  // SQLite itself ignores case in table names; this lookup does not.
  EXPECT_FALSE(detail::has_table(c, "SYNTAX_FILES"));
  EXPECT_FALSE(detail::has_table(c, "documents"));
  EXPECT_FALSE(detail::has_table(c, "vorlan_snapshot"));
  EXPECT_TRUE(has_syntax_tables(c));
  EXPECT_FALSE(has_scip_tables(c));
}

}  // namespace
}  // namespace vorlan::synsnap
