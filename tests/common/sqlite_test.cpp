/*
 * Runs the SQLite wrapper against real database files in temporary directories: bound values,
 * transactions, immutable opening and attached databases. Transactions and attachments act when
 * their object goes out of scope, so those tests close a block first and look at the connection
 * afterwards.
 */
#include <gtest/gtest.h>

#include "vorlan/common/common.hpp"

namespace fs = std::filesystem;

namespace vorlan::sqlite {
namespace {

TEST(Sqlite, BindStepAndNulls) {
  TempDir dir("vorlan-sqlite-");
  Connection c(dir.path() / "a.db");
  c.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB)");
  c.prepare("INSERT INTO t VALUES (?, ?, ?)").bind_all(std::int64_t{7}, "x'); DROP TABLE t; --", Null{}).run();
  auto st = c.prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 7);
  // A bound value is not parsed as SQL, so the quote and the DROP come back as plain text and the
  // table is still there.
  EXPECT_EQ(st.column_text(1), "x'); DROP TABLE t; --");
  EXPECT_TRUE(st.is_null(2));
  EXPECT_FALSE(st.step());
  EXPECT_TRUE(c.has_table("t"));
  EXPECT_FALSE(c.has_table("T2"));
  EXPECT_THROW(c.prepare("SELECT nope FROM t"), SqliteError);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir("vorlan-sqlite-");
  Connection c(dir.path() / "a.db");
  c.exec("CREATE TABLE t(a)");
  {
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES (1)");
  }
  {
    Transaction tx(c);
    c.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  // Joining all rows into one text shows both results at once: 1 was rolled back and 2 was kept.
  auto st = c.prepare("SELECT group_concat(a) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "2");
}

TEST(Sqlite, ImmutableUriSurvivesSpecialCharactersInPath) {
  TempDir dir("vorlan-sqlite-");
  // In a URI `?` and `#` would end the path and `%20` would decode to a blank, so each must be
  // escaped.
  fs::path odd = dir.path() / "we?ird#dir%20x";
  fs::create_directories(odd);
  {
    Connection w(odd / "s.db");
    w.exec("CREATE TABLE t(a); INSERT INTO t VALUES (5)");
  }
  Connection r(odd / "s.db", OpenMode::ReadOnlyImmutable);
  auto st = r.prepare("SELECT a FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int(0), 5);
  EXPECT_THROW(r.exec("INSERT INTO t VALUES (6)"), SqliteError);
  EXPECT_EQ(file_uri("/a b/c?d", "?mode=ro"), "file:/a%20b/c%3Fd?mode=ro");
}

TEST(Sqlite, ScopedAttachDetachesAndBindsThePath) {
  TempDir dir("vorlan-sqlite-");
  fs::path other = dir.path() / "o'ther.db";
  { Connection o(other); o.exec("CREATE TABLE x(v)"); }
  Connection c(dir.path() / "a.db");
  {
    ScopedAttach att(c, other, "src");
    EXPECT_TRUE(c.has_table("x", "src"));
  }
  EXPECT_THROW(c.has_table("x", "src"), SqliteError);
  EXPECT_THROW(ScopedAttach(c, other, "bad alias"), InvalidArgumentError);
}

}  // namespace
}  // namespace vorlan::sqlite
