/*
 * Checks how read_snapshot_facts turns a database into a SnapshotFacts record. Where the
 * vorlan_snapshot table exists, its single row is decoded strictly, and a missing row or bad value
 * is reported as corruption. Where the table is absent the snapshot is legacy, and its flags are
 * derived from the converter's tables. Derived facts of a file are kept in a cache shared by
 * connections in the process, so the later cases alter files behind the cache to tell a hit from a
 * fresh derivation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "synsnap/fixtures.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

using ::testing::StartsWith;

// A facts table as the schema makes it, or a looser one where a test needs
// values the schema would refuse.
void make_facts_db(sqlite::Connection& c, bool loose) {
  if (!loose) {
    c.exec(SYNTAX_SCHEMA);
    return;
  }
  // The columns match the schema's in number and order but have no types or constraints, so
  // insert_row works on either table.
  c.exec(
      "CREATE TABLE vorlan_snapshot (singleton INTEGER PRIMARY KEY, format_version, generation, commit_sha, "
      "published_at, source_hash, scip_state, scip_outlines, scip_definitions, scip_references, scip_calls, "
      "scip_types, syntax_counts)");
}

// Values are placed by position. The two leading ones are the singleton key and the format
// version, and the caller supplies the other eleven, from generation to syntax_counts.
void insert_row(sqlite::Connection& c, const std::string& values) {
  c.exec("INSERT INTO vorlan_snapshot VALUES (1, 1, " + values + ")");
}

SnapshotFacts read_in_memory(const std::string& values) {
  sqlite::Connection c(":memory:");
  make_facts_db(c, true);
  insert_row(c, values);
  return read_snapshot_facts(c);
}

TEST(ReadSnapshotFacts, ReadsTheFactsRow) {
  sqlite::Connection c(":memory:");
  make_facts_db(c, false);
  // The flags alternate and the five counts all differ, so reading any neighbouring column by
  // mistake changes the result. The publication time is stored but is not part of the facts.
  insert_row(c, "'gen', 'sha', 'now', 'src', 'available', 1, 0, 1, 0, 1, "
                "'{\"parsed\": 4, \"partial\": 3, \"failed\": 2, \"skipped\": 1, \"unsupported\": 0}'");
  EXPECT_EQ(read_snapshot_facts(c), (SnapshotFacts{"gen", "sha", "src", "available",
                                                   CoverageCounts{4, 3, 2, 1, 0}, true, false, true, false, true}));
}

TEST(ReadSnapshotFacts, UntrustworthyRowsAreCorrupt) {
  {
    // Built but never finalised: corrupt, not legacy.
    sqlite::Connection c(":memory:");
    make_facts_db(c, false);
    EXPECT_THROW(
        {
          try {
            read_snapshot_facts(c);
          } catch (const SnapshotCorruptionError& e) {
            EXPECT_STREQ(e.what(), "vorlan_snapshot table exists but has no singleton row");
            // Rethrown so that the outer EXPECT_THROW still sees the type after the message has
            // been checked here.
            throw;
          }
        },
        SnapshotCorruptionError);
  }
  const std::string counts = "'{\"parsed\": 0, \"partial\": 0, \"failed\": 0, \"skipped\": 0, \"unsupported\": 0}'";
  // Each row has a single NULL, once in the generation and once in the scip_state, so either is
  // enough to make the row unusable.
  for (const std::string& values : {"NULL, 'sha', 'now', 'src', 'available', 0, 0, 0, 0, 0, " + counts,
                                    "'gen', 'sha', 'now', 'src', NULL, 0, 0, 0, 0, 0, " + counts}) {
    try {
      read_in_memory(values);
      ADD_FAILURE() << values;
    } catch (const SnapshotCorruptionError& e) {
      EXPECT_STREQ(e.what(), "vorlan_snapshot row is missing required fields");
    }
  }
  // Empty texts are accepted; NULL flags read as false.
  EXPECT_EQ(read_in_memory("'', '', 'now', '', '', NULL, NULL, NULL, NULL, NULL, " + counts),
            (SnapshotFacts{"", "", "", "", CoverageCounts{}, false, false, false, false, false}));
}

TEST(ReadSnapshotFacts, SyntaxCountsConversions) {
  const std::string prefix = "'gen', 'sha', 'now', 'src', 'available', 0, 0, 0, 0, 0, ";
  // Members are found by name, so their order does not matter and "extra" is ignored. Fractions
  // are cut towards zero: 3.9 gives 3 and -2.5 gives -2. true counts as 1, and the text " +7 " is
  // accepted with its sign and spaces.
  EXPECT_EQ(read_in_memory(prefix +
                           "'{\"unsupported\": -1, \"skipped\": \" +7 \", \"failed\": true, \"partial\": 3.9, "
                           "\"parsed\": -2.5, \"extra\": [1]}'")
                .syntax_counts,
            (CoverageCounts{-2, 3, 1, 7, -1}));

  // An array is refused even with five numbers in it, as is an object lacking one member. 1e999 is
  // beyond the range of a double and has no integer value. The text "7.5" is refused although the
  // number 3.9 above is accepted, because text has to spell a whole number.
  const std::vector<std::string> malformed = {
      "NULL",
      "'not json'",
      "'{}'",
      "'[1, 2, 3, 4, 5]'",
      "'{\"parsed\": 0, \"partial\": 0, \"failed\": 0, \"skipped\": 0}'",
      "'{\"parsed\": null, \"partial\": 0, \"failed\": 0, \"skipped\": 0, \"unsupported\": 0}'",
      "'{\"parsed\": 1e999, \"partial\": 0, \"failed\": 0, \"skipped\": 0, \"unsupported\": 0}'",
      "'{\"parsed\": \"7.5\", \"partial\": 0, \"failed\": 0, \"skipped\": 0, \"unsupported\": 0}'",
      "'{\"parsed\": {}, \"partial\": 0, \"failed\": 0, \"skipped\": 0, \"unsupported\": 0}'",
  };
  for (const std::string& counts : malformed) {
    try {
      read_in_memory(prefix + counts);
      ADD_FAILURE() << counts;
    } catch (const SnapshotCorruptionError& e) {
      EXPECT_THAT(e.what(), StartsWith("vorlan_snapshot.syntax_counts is malformed: ")) << counts;
      // Something must follow the fixed prefix, so that the message says what was wrong.
      EXPECT_GT(std::string(e.what()).size(), std::string("vorlan_snapshot.syntax_counts is malformed: ").size());
      EXPECT_TRUE(e.cause()) << counts;
    }
  }
}

TEST(ReadSnapshotFacts, MissingColumnIsTheDatabasesError) {
  sqlite::Connection c(":memory:");
  c.exec("CREATE TABLE vorlan_snapshot (singleton INTEGER PRIMARY KEY)");
  // The table exists, so the snapshot is not treated as legacy, and the failed query is passed on
  // without being recast as corruption.
  EXPECT_THROW(read_snapshot_facts(c), sqlite::SqliteError);
}

// A legacy snapshot whose facts change when its content does, so that a
// cache hit is visible: the cached record keeps the old facts.
void make_legacy(const fs::path& path, bool with_reference) {
  sqlite::Connection c(path);
  fixtures::create_converter_tables(c);
  // The symbol is not local and its role 0 marks a plain use, so this one occurrence is enough to
  // turn scip_references on and nothing else.
  if (with_reference) fixtures::add_chunk(c, fixtures::add_document(c, "a.py"), {{"py . . . a/f().", 0}});
}

void add_reference(const fs::path& path) {
  sqlite::Connection c(path);
  fixtures::add_chunk(c, fixtures::add_document(c, "a.py"), {{"py . . . a/f().", 0}});
}

TEST(ReadSnapshotFacts, LegacySnapshotsAreDerivedAndCachedByFileName) {
  TempDir dir("synsnap-legacy-");
  fs::path one = dir.path() / "one.db";
  make_legacy(one, true);
  sqlite::Connection c1(one, sqlite::OpenMode::ReadOnly);
  // A legacy snapshot has no generation, commit, source hash or counts to report. These stay empty
  // and are not filled with defaults, while the flags are still derived.
  const SnapshotFacts legacy{std::nullopt, std::nullopt, std::nullopt, "legacy", std::nullopt,
                             false,        false,        true,         false,    false};
  EXPECT_EQ(read_snapshot_facts(c1), legacy);

  // No documents table at all: every flag false, still cached.
  fs::path bare = dir.path() / "bare.db";
  { sqlite::Connection c(bare); c.exec("CREATE TABLE other (x)"); }
  sqlite::Connection cb(bare, sqlite::OpenMode::ReadOnly);
  // The first call derives the facts and stores them; the next ones are answered from that entry.
  EXPECT_EQ(read_snapshot_facts(cb).scip_state, "legacy");
  EXPECT_FALSE(read_snapshot_facts(cb).scip_references);
  {
    sqlite::Connection c(bare);
    fixtures::create_converter_tables(c);
  }
  add_reference(bare);
  sqlite::Connection cb2(bare, sqlite::OpenMode::ReadOnly);  // another connection, same entry
  // The file now holds a reference, yet the old answer comes back. Entries are keyed by file name
  // and not checked against content, so a legacy file must not be changed in place while a process
  // relies on its facts.
  EXPECT_FALSE(read_snapshot_facts(cb2).scip_references);

  // In memory: derived on every call.
  sqlite::Connection mem(":memory:");
  fixtures::create_converter_tables(mem);
  EXPECT_FALSE(read_snapshot_facts(mem).scip_references);
  fixtures::add_chunk(mem, fixtures::add_document(mem, "a.py"), {{"py . . . a/f().", 0}});
  // An in-memory database has no file name to serve as a key, so the added reference shows at
  // once.
  EXPECT_TRUE(read_snapshot_facts(mem).scip_references);
}

TEST(ReadSnapshotFacts, LegacyCacheEvictsTheLeastRecentlyUsed) {
  TempDir dir("synsnap-lru-");
  auto path = [&](int i) { return dir.path() / ("s" + std::to_string(i) + ".db"); };
  auto refs = [&](int i) {
    sqlite::Connection c(path(i), sqlite::OpenMode::ReadOnly);
    return read_snapshot_facts(c).scip_references;
  };
  for (int i = 0; i < 66; ++i) make_legacy(path(i), false);
  // This fills the cache to its 64 entries. Anything left by an earlier test is older and is
  // evicted first, so afterwards it holds exactly s0 to s63.
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(refs(i));
  EXPECT_FALSE(refs(0));  // promoted: s1 is now the least recently used
  EXPECT_FALSE(refs(64));  // evicts s1
  // Both files change after their facts were cached. From here a result of false means the old
  // entry was used, and true means the file was read again.
  add_reference(path(0));
  add_reference(path(1));
  EXPECT_FALSE(refs(0)) << "s0 was kept";
  EXPECT_TRUE(refs(1)) << "s1 was evicted and is derived again";
}

}  // namespace
}  // namespace vorlan::synsnap
