/*
 * Exercises the last steps of building a snapshot: copy_syntax_tables merges a syntax database
 * into a converted index, and finalize_snapshot then derives the capability flags from the SCIP
 * data and writes the single vorlan_snapshot row. The order matters, since finalising needs the
 * syntax tables to be there and also updates the per-file flags in them. Both steps are expected
 * to be all or nothing, so the failure cases look for leftovers through row counts or a second
 * connection. The finished database must also be complete in its main file, because it is
 * published as a plain copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "synsnap/fixtures.hpp"
#include "vorlan/occdecode/occdecode.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

using fixtures::add_chunk;
using fixtures::add_document;
using fixtures::add_enclosing_range;
using fixtures::count;
using fixtures::Occ;

const FinalizeArgs ARGS{"0123456789abcdef0123456789abcdef", "c0ffee", "2026-01-02T03:04:05+00:00", "feed",
                        "available"};

// A syntax database with rows for the given paths (state "parsed"), plus one
// out-of-scope and one unsupported row.
void make_syntax_db(const fs::path& path, const std::vector<std::string>& parsed) {
  sqlite::Connection c(path);
  c.exec(SYNTAX_SCHEMA);
  auto st = c.prepare("INSERT INTO syntax_files (file_path, in_scope, state) VALUES (?, ?, ?)");
  for (const auto& p : parsed) {
    st.reset();
    st.bind_all(p, std::int64_t{1}, "parsed");
    st.run();
  }
  // A statement that has been stepped must be reset before new values can be bound, here as in the
  // loops.
  st.reset();
  // This row is out of scope and must stay out of the coverage counts: the expected totals below
  // have skipped at 0 although its state is "skipped".
  st.bind_all("vendor/link", std::int64_t{0}, "skipped");
  st.run();
  st.reset();
  st.bind_all("notes.txt", std::int64_t{1}, "unsupported");
  st.run();
  // Adds one symbol per parsed path, with an id derived from the path, so the number of symbols in
  // a merged database equals the number of parsed files.
  auto sym = c.prepare("INSERT INTO syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) +
                       ") VALUES (?, ?, 'f', 'f', 'method', NULL, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  for (const auto& p : parsed) {
    sym.reset();
    sym.bind_all("syntax:" + p, p);
    sym.run();
  }
}

// Maps each path to its outline and definition flags, in that order.
std::map<std::string, std::pair<int, int>> flags(sqlite::Connection& c) {
  std::map<std::string, std::pair<int, int>> out;
  auto st = c.prepare("SELECT file_path, scip_outline, scip_definition FROM syntax_files");
  while (st.step()) out[st.column_text(0)] = {static_cast<int>(st.column_int(1)), static_cast<int>(st.column_int(2))};
  return out;
}

class FinalizeTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration. The databases themselves are not created here; each test makes those it
  // needs.
  TempDir dir{"synsnap-finalize-"};
  fs::path syntax_db = dir.path() / "syntax.db";
  fs::path index_db = dir.path() / "index.db";
};

TEST_F(FinalizeTest, SyntaxOnlyDatabaseHasNoScipCapability) {
  make_syntax_db(syntax_db, {"a.py", "b.py"});
  sqlite::Connection c(syntax_db);
  // Relationship data without converter tables is never asked about.
  c.exec("CREATE TABLE global_symbols (symbol TEXT, relationships BLOB); INSERT INTO global_symbols VALUES ('s', x'01');");
  // Sets the flags to stale values beforehand, so that finalising has to clear them and cannot
  // pass by leaving the default zeros alone.
  c.exec("UPDATE syntax_files SET scip_outline = 1, scip_definition = 1");
  SnapshotFacts facts = finalize_snapshot(c, ARGS);
  EXPECT_EQ(facts, (SnapshotFacts{ARGS.generation, ARGS.commit_sha, ARGS.source_hash, "available",
                                  CoverageCounts{.parsed = 2, .unsupported = 1}, false, false, false, false, false}));
  for (const auto& [path, f] : flags(c)) EXPECT_EQ(f, std::make_pair(0, 0)) << path;

  // Reads the stored row itself and not the returned facts, which also pins the column order and
  // the exact JSON text of the counts.
  auto st = c.prepare("SELECT * FROM vorlan_snapshot");
  ASSERT_TRUE(st.step());
  std::vector<sqlite::Value> row;
  for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column_value(i));
  const std::vector<sqlite::Value> expected = {std::int64_t{1},
                                               std::int64_t{1},
                                               ARGS.generation,
                                               ARGS.commit_sha,
                                               ARGS.published_at,
                                               ARGS.source_hash,
                                               std::string("available"),
                                               std::int64_t{0},
                                               std::int64_t{0},
                                               std::int64_t{0},
                                               std::int64_t{0},
                                               std::int64_t{0},
                                               std::string(R"({"parsed": 2, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 1})")};
  EXPECT_EQ(row, expected);
  EXPECT_FALSE(st.step());
}

struct CapabilityCase {
  const char* name;
  std::function<void(sqlite::Connection&)> fill;
  bool outlines, definitions, references, calls;
  // Expected outline and definition flags per syntax file, which can differ from the flags of the
  // snapshot as a whole.
  std::map<std::string, std::pair<int, int>> file_flags;
};

TEST_F(FinalizeTest, CapabilityFollowsTheScipDataPresent) {
  // Each occurrence is a symbol with its role bits, where bit 1 marks a definition and 8 is a
  // read. Local symbols give outlines but neither definitions nor references. A definition of a
  // non-local symbol also counts as a reference. Calls need both a non-local occurrence and an
  // enclosing range: the first case has only the range, the second only the reference, the third
  // has both.
  const std::vector<CapabilityCase> cases = {
      {"only local symbols, enclosing range",
       [](sqlite::Connection& c) {
         auto a = add_document(c, "a.py");
         add_chunk(c, a, {{"local 0", 1}, {"local 1", 0}});
         add_enclosing_range(c, a, "py . . . a/f().");
       },
       true, false, false, false, {{"a.py", {1, 0}}, {"b.py", {0, 0}}}},
      {"non-local references, no enclosing range",
       [](sqlite::Connection& c) {
         auto a = add_document(c, "a.py");
         add_chunk(c, a, {{"py . . . a/f().", 0}});
       },
       false, false, true, false, {{"a.py", {0, 0}}, {"b.py", {0, 0}}}},
      {"definitions and enclosing ranges",
       [](sqlite::Connection& c) {
         auto a = add_document(c, "a.py");
         auto b = add_document(c, "b.py");
         add_chunk(c, a, {{"py . . . a/f().", 1}, {"local 2", 1}});
         add_chunk(c, b, {{"py . . . a/f().", 8}});
         add_enclosing_range(c, a, "py . . . a/f().");
       },
       true, true, true, true, {{"a.py", {1, 1}}, {"b.py", {0, 0}}}},
      {"dangling enclosing range counts for nothing",
       [](sqlite::Connection& c) {
         auto a = add_document(c, "a.py");
         add_chunk(c, a, {{"py . . . a/f().", 0}});
         // No document has the id 999, so the range belongs to no file. Counting the rows of the
         // range table without joining documents would wrongly turn calls on.
         add_enclosing_range(c, 999, "py . . . a/f().");
       },
       false, false, true, false, {{"a.py", {0, 0}}, {"b.py", {0, 0}}}},
      {"definition in a file without a syntax row",
       [](sqlite::Connection& c) {
         // The snapshot flags look at all converted documents, while the file flags can be set
         // only where a syntax row exists. This path has none, so the definition shows in the
         // former alone.
         auto z = add_document(c, "generated/z.py");
         add_chunk(c, z, {{"py . . . z/g().", 1}});
       },
       true, true, true, false, {{"a.py", {0, 0}}, {"b.py", {0, 0}}}},
  };
  for (const CapabilityCase& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d("synsnap-cap-");
    make_syntax_db(d.path() / "syntax.db", {"a.py", "b.py"});
    sqlite::Connection c(d.path() / "index.db");
    fixtures::create_converter_tables(c);
    k.fill(c);
    // The syntax tables arrive after the SCIP data, as the merge target is the converted database.
    // finalize_snapshot can run only after this.
    copy_syntax_tables(d.path() / "syntax.db", c);
    SnapshotFacts facts = finalize_snapshot(c, ARGS);
    EXPECT_EQ(facts.scip_outlines, k.outlines);
    EXPECT_EQ(facts.scip_definitions, k.definitions);
    EXPECT_EQ(facts.scip_references, k.references);
    EXPECT_EQ(facts.scip_calls, k.calls);
    EXPECT_FALSE(facts.scip_types);
    std::map<std::string, std::pair<int, int>> got = flags(c);
    // make_syntax_db adds these two rows to every database. They are removed so that each case
    // lists only its own files.
    got.erase("vendor/link");
    got.erase("notes.txt");
    EXPECT_EQ(got, k.file_flags);
    // What was returned must also be what a later reader gets from the row.
    EXPECT_EQ(read_snapshot_facts(c), facts);
  }
}

TEST_F(FinalizeTest, TypesFlagComesFromTheRelationshipProbe) {
  make_syntax_db(syntax_db, {"a.py"});
  sqlite::Connection c(index_db);
  fixtures::create_converter_tables(c);
  // No document or chunk is added, so the flag is shown to come from the relationships column and
  // not from occurrences.
  c.exec("INSERT INTO global_symbols (symbol, relationships) VALUES ('py . . . a/C#', x'28b52ffd')");
  copy_syntax_tables(syntax_db, c);
  EXPECT_TRUE(finalize_snapshot(c, ARGS).scip_types);
}

TEST_F(FinalizeTest, SecondFinalisationReplacesTheRowAndDerivesAfresh) {
  make_syntax_db(syntax_db, {"a.py"});
  sqlite::Connection c(index_db);
  fixtures::create_converter_tables(c);
  copy_syntax_tables(syntax_db, c);
  SnapshotFacts first = finalize_snapshot(c, ARGS);
  EXPECT_FALSE(first.scip_definitions);
  // The definition is added after the first finalisation, so flags carried over from the earlier
  // row would be wrong.
  add_chunk(c, add_document(c, "a.py"), {{"py . . . a/f().", 1}});
  FinalizeArgs second_args = ARGS;
  second_args.generation = "ffffffffffffffffffffffffffffffff";
  // The state is stored as given and does not suppress the flags: scip_definitions is still
  // derived as true from the data present.
  second_args.scip_state = "failed";
  SnapshotFacts second = finalize_snapshot(c, second_args);
  EXPECT_TRUE(second.scip_definitions);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM vorlan_snapshot"), 1);
  EXPECT_EQ(read_snapshot_facts(c), second);
  EXPECT_EQ(flags(c)["a.py"], std::make_pair(1, 1));
}

TEST_F(FinalizeTest, DamagedOccurrencesCommitNothing) {
  // The blob is placed into SQL as a literal, so NULL and text can be stored as easily as bytes.
  struct Case {
    const char* name;
    const char* blob_sql;
    bool decode_error;
  };
  for (const Case& k : {Case{"not zstd", "x'00010203'", true}, Case{"NULL", "NULL", false},
                        Case{"text", "'abc'", false}}) {
    SCOPED_TRACE(k.name);
    TempDir d("synsnap-damaged-");
    make_syntax_db(d.path() / "syntax.db", {"a.py"});
    sqlite::Connection c(d.path() / "syntax.db");
    // Finalising rewrites this flag, so finding it still at 1 afterwards shows that the update was
    // rolled back along with the snapshot row.
    c.exec("UPDATE syntax_files SET scip_outline = 1 WHERE file_path = 'a.py'");
    // NOT NULL is the converter's promise, not something this reader may rely on.
    c.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT);"
           "CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER, occurrences BLOB);"
           "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER);"
           "INSERT INTO documents VALUES (1, 'a.py');");
    c.exec(std::string("INSERT INTO chunks VALUES (1, 1, ") + k.blob_sql + ")");
    // Bytes that cannot be decompressed are a decoding error. A value that is not a blob at all is
    // refused earlier, as an invalid argument.
    if (k.decode_error) {
      EXPECT_THROW(finalize_snapshot(c, ARGS), occdecode::OccurrenceDecodeError);
    } else {
      EXPECT_THROW(finalize_snapshot(c, ARGS), InvalidArgumentError);
    }
    // A second connection sees only committed data, so it shows what another reader would find
    // while the first one is still open.
    sqlite::Connection other(d.path() / "syntax.db", sqlite::OpenMode::ReadOnly);
    EXPECT_EQ(count(other, "SELECT COUNT(*) FROM vorlan_snapshot"), 0);
    EXPECT_EQ(count(other, "SELECT scip_outline FROM syntax_files WHERE file_path = 'a.py'"), 1);
  }
  // Converter data without its chunks table is the database's error.
  make_syntax_db(syntax_db, {"a.py"});
  sqlite::Connection c(syntax_db);
  c.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT);"
         "CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER);");
  // The documents and ranges tables mark the database as converted, so the missing chunks table is
  // an error and is not read as an absence of SCIP data.
  EXPECT_THROW(finalize_snapshot(c, ARGS), sqlite::SqliteError);
  // Without syntax tables nothing can be finalised.
  sqlite::Connection bare(dir.path() / "bare.db");
  EXPECT_THROW(finalize_snapshot(bare, ARGS), sqlite::SqliteError);
}

TEST_F(FinalizeTest, MergeCopiesRowsAndRollsBackACollision) {
  make_syntax_db(syntax_db, {"a.py", "b.py"});
  sqlite::Connection c(index_db);
  fixtures::create_converter_tables(c);
  add_document(c, "a.py");
  copy_syntax_tables(syntax_db, c);
  // Four rows are the two parsed files plus the two fixed ones from make_syntax_db.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_files"), 4);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_symbols"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM documents"), 1);
  // The merge brings the snapshot table but no row, so until it is finalised the database reads as
  // corrupt and not as legacy.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM vorlan_snapshot"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_database_list"), 1);  // detached again

  // A second syntax database sharing one path with what is already there.
  fs::path other = dir.path() / "other.db";
  // Besides b.py the two fixed rows of make_syntax_db collide as well. c.py collides with nothing,
  // so it would remain if the merge were not undone as a whole.
  make_syntax_db(other, {"c.py", "b.py"});
  EXPECT_THROW(copy_syntax_tables(other, c), sqlite::SqliteError);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_files"), 4);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM syntax_files WHERE file_path = 'c.py'"), 0);
  // The source is detached after a failure too; otherwise it would stay attached to the connection
  // for as long as that is open.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_database_list"), 1);
}

// The finished file is copied byte for byte while the run still holds its
// connection: everything must already be in the main database file.
TEST_F(FinalizeTest, FinishedConvertedDatabaseStandsAloneInItsMainFile) {
  make_syntax_db(syntax_db, {"a.py"});
  {
    // The inner scope closes the converter's connection before the merge opens the same file.
    sqlite::Connection conv(index_db);
    fixtures::create_converter_tables(conv);
    add_chunk(conv, add_document(conv, "a.py"), {{"py . . . a/f().", 1}});
  }
  sqlite::Connection c(index_db, sqlite::OpenMode::ReadWrite);
  copy_syntax_tables(syntax_db, c);
  SnapshotFacts facts = finalize_snapshot(c, ARGS);
  // Checked while c is still open, because closing the last connection could itself fold a WAL
  // into the main file and hide the problem.
  EXPECT_FALSE(fs::exists(fs::path(index_db.string() + "-wal")));
  EXPECT_FALSE(fs::exists(fs::path(index_db.string() + "-journal")));
  std::string bytes = read_file(index_db);
  // Guards the two reads below. In the header of an SQLite file, offset 18 holds the write version
  // of the format and offset 19 the read version.
  ASSERT_GT(bytes.size(), 20u);
  EXPECT_EQ(bytes[18], 1);  // rollback journal, not WAL (2)
  EXPECT_EQ(bytes[19], 1);

  TempDir pub("synsnap-published-");
  write_file(pub.path() / "index-c0ffee.db", bytes);
  // Opened as immutable, SQLite takes no locks and looks for no journal or WAL beside the file, so
  // the reads below depend on the copied bytes alone.
  sqlite::Connection published(pub.path() / "index-c0ffee.db", sqlite::OpenMode::ReadOnlyImmutable);
  EXPECT_EQ(read_snapshot_facts(published), facts);
  EXPECT_EQ(count(published, "SELECT COUNT(*) FROM syntax_symbols"), 1);
  EXPECT_EQ(count(published, "SELECT scip_definition FROM syntax_files WHERE file_path = 'a.py'"), 1);
}

TEST(CoverageCountsJson, AllFiveMembersInOrder) {
  // Members that are zero are written out too, since the reader treats an absent member as
  // malformed. The spacing is part of the expected text and matches the stored row checked above.
  EXPECT_EQ(detail::coverage_counts_json(CoverageCounts{.failed = 12}),
            R"({"parsed": 0, "partial": 0, "failed": 12, "skipped": 0, "unsupported": 0})");
}

}  // namespace
}  // namespace vorlan::synsnap
