/*
 * Pins down when relationship_data_present answers true: global_symbols in the main database must
 * have a relationships column with a non-empty value in some row. A missing table or column gives
 * false, not an error.
 */
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::synsnap {
namespace {

TEST(RelationshipDataPresent, NeedsANonEmptyRelationshipsValue) {
  // NULL, an empty blob and an empty text all count as no data, while one filled row beside a NULL
  // is enough.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT)", false},
      {"CREATE TABLE global_symbols (symbol TEXT, relationships BLOB)", false},
      {"CREATE TABLE global_symbols (symbol TEXT, relationships BLOB);"
       "INSERT INTO global_symbols VALUES ('a', NULL), ('b', x''), ('c', '')",
       false},
      {"CREATE TABLE global_symbols (symbol TEXT, relationships BLOB);"
       "INSERT INTO global_symbols VALUES ('a', NULL), ('b', x'28b52ffd')",
       true},
      {"CREATE TABLE relationships_elsewhere (relationships BLOB);"
       "INSERT INTO relationships_elsewhere VALUES (x'01')",
       false},
  };
  for (const auto& [sql, expected] : cases) {
    sqlite::Connection c(":memory:");
    if (!sql.empty()) c.exec(sql);
    EXPECT_EQ(relationship_data_present(c), expected) << sql;
  }
}

TEST(RelationshipDataPresent, LooksOnlyAtTheMainDatabase) {
  TempDir dir("query-attached-");
  {
    sqlite::Connection other(dir.path() / "other.db");
    other.exec("CREATE TABLE global_symbols (symbol TEXT, relationships BLOB);"
               "INSERT INTO global_symbols VALUES ('b', x'01')");
  }
  sqlite::Connection c(dir.path() / "main.db");
  sqlite::ScopedAttach attach(c, dir.path() / "other.db", "other");
  // The main database has no global_symbols, so SQLite would resolve the bare table name to the
  // attached one, whose row would turn the answer to true.
  EXPECT_FALSE(relationship_data_present(c));
}

}  // namespace
}  // namespace vorlan::synsnap
