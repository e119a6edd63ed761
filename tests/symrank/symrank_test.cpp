/*
 * Checks symbol search from query text to ranked definitions, first stage by stage and then end to
 * end. Token extraction runs on plain strings and ranking on hand-built name maps, while the
 * fixture tests write SQLite files through Snapshot and query them with search_symbols. Those
 * searches share a cache of name maps keyed by database path, so the fixture empties it before
 * each test. Definitions are not part of a cached map: one added after a search is still found,
 * but a symbol added later is not.
 */
#include "vorlan/symrank/symrank.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "symrank/search_tables.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/symrank/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::symrank {
namespace {

using symbols::Candidate;
using symbols::DescriptorKind;
using V = std::vector<std::string>;

// Tokens come out lower-cased, without repeats and in query order. Stop words and pieces shorter
// than three characters are dropped, and dots are trimmed only at the ends: "a.b io db api" keeps
// "a.b" and "api", while "x.." shrinks to "x" and vanishes. A non-ASCII letter ends a token, so
// "café" gives "caf".
TEST(ExtractTokens, Cases) {
  struct Case {
    std::string query;
    V tokens;
  } cases[] = {
      {"How does the parser work", {"parser", "work"}},
      {"..Foo.Bar..", {"foo.bar"}},
      {"a.b io db api", {"a.b", "api"}},
      {"Parse parse PARSE", {"parse"}},
      {"café", {"caf"}},
      {"foo-bar $scope - +", {"foo-bar", "$scope"}},
      {"parse the file config.loader", {"parse", "file", "config.loader"}},
      {"", {}},
      {"the and your", {}},
      {"x..", {}},
      {"Ünïcödé_name", {"_name"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_tokens(c.query), c.tokens) << c.query;
}

// A repeated key appends to the same entry, so the listing order is kept and can decide the last
// tie-break.
detail::LowerMap map_of(std::initializer_list<std::pair<std::string, Candidate>> entries) {
  detail::LowerMap m;
  for (const auto& [k, c] : entries) m.append(k, c);
  return m;
}

// The symbol is derived from the path, so two calls with one path make the same symbol; a case
// that needs equal paths with different symbols builds its Candidate by hand.
Candidate cand(const std::string& path, DescriptorKind kind = DescriptorKind::METHOD) { return {"sym:" + path, path, kind}; }

V paths(const std::vector<Candidate>& cs) {
  V out;
  for (const auto& c : cs) out.push_back(c.dotted_path);
  return out;
}

// Pairs are joined in query order only: {"file", "parse", "a.file"} never tries "parsefile", so
// io.parseFile is missing from that result. There a.file scores 1 through "file" and 1 through the
// suffix, and its 2 puts it ahead of the TYPE File.
TEST(RankedCandidates, ScoresPairsAndTieBreaks) {
  auto m = map_of({
      {"parse", cand("a.parse", DescriptorKind::TERM)},
      {"parsefile", cand("io.parseFile", DescriptorKind::NAMESPACE)},
      {"file", cand("File", DescriptorKind::TYPE)},
      {"file", cand("a.file", DescriptorKind::METHOD)},
      {"loader", cand("config.loader")},
      {"loader", cand("config.loader.x")},
      {"configloader", cand("never")},
  });
  // parseFile: pair match (2) beats singles (1) whatever the kind; among the
  // singles TYPE precedes METHOD precedes TERM.
  EXPECT_EQ(paths(detail::ranked_candidates(m, {"parse", "file"})), (V{"io.parseFile", "File", "a.file", "a.parse"}));
  // A dotted token only goes through the suffix rung; pairs with it never score.
  EXPECT_EQ(paths(detail::ranked_candidates(m, {"config.loader", "parse"})), (V{"config.loader", "a.parse"}));
  // "configloader" is a key, so its candidate gets the pair score of 2. "config" alone is no key;
  // "loader" gives the other two 1 each, and the shorter path goes first.
  EXPECT_EQ(paths(detail::ranked_candidates(m, {"config", "loader"})), (V{"never", "config.loader", "config.loader.x"}));
  // A candidate reached twice adds up.
  EXPECT_EQ(paths(detail::ranked_candidates(m, {"file", "parse", "a.file"})), (V{"a.file", "File", "a.parse"}));
  EXPECT_TRUE(detail::ranked_candidates(m, {"nothing"}).empty());
}

// All entries have the same key, score and kind, which leaves only the tie-breaks to order them.
TEST(RankedCandidates, LengthThenCodePointOrderThenFirstScored) {
  auto m = map_of({
      {"zed", cand("pkg.Abc", DescriptorKind::TYPE)},
      {"zed", cand("a.Zed", DescriptorKind::TYPE)},
      {"zed", cand("b.zed", DescriptorKind::TYPE)},
      {"zed", cand("b.Zed", DescriptorKind::TYPE)},
      {"zed", cand("b.Zéd", DescriptorKind::TYPE)},  // 5 characters, 6 bytes
      {"zed", Candidate{"other", "b.Zed", DescriptorKind::TYPE}},
  });
  // Length counts characters, so pkg.Abc with 7 comes last. The five-character paths then sort by
  // code point: "Z" before "z", and "e" before "é". Counting bytes would push b.Zéd behind b.zed.
  EXPECT_EQ(paths(detail::ranked_candidates(m, {"zed"})), (V{"a.Zed", "b.Zed", "b.Zed", "b.Zéd", "b.zed", "pkg.Abc"}));
  // Two candidates share the path b.Zed; the one appended first stays in front.
  EXPECT_EQ(detail::ranked_candidates(m, {"zed"})[1].symbol, "sym:b.Zed");
}

// A snapshot with the converter tables that search reads.
class Snapshot {
 public:
  // Documents 1 and 2 get fixed ids because definition() takes its doc argument as one of them.
  explicit Snapshot(const fs::path& path) : conn_(path) {
    conn_.exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;");
    conn_.exec(testing::SEARCH_TABLES_SQL);
    conn_.exec("INSERT INTO documents (id, relative_path) VALUES (1, 'src/a.ts'), (2, 'src/b.ts');");
  }
  // The returned row id is the symbol_id that definition() expects. The symbol column is UNIQUE,
  // so every call on one snapshot needs a new sym.
  std::int64_t symbol(const std::string& sym, const std::string& display) {
    conn_.prepare("INSERT INTO global_symbols (symbol, display_name) VALUES (?, ?)").bind_all(sym, display).run();
    return conn_.last_insert_rowid();
  }
  // Lines are stored zero-based. Without an id, NULL is bound and SQLite assigns the row id
  // itself; passing one lets a test decide which of several definitions has the lowest.
  void definition(std::int64_t symbol_id, int doc, int start, int end, std::optional<int> id = std::nullopt) {
    conn_.prepare("INSERT INTO defn_enclosing_ranges (id, document_id, symbol_id, start_line, start_char, end_line,"
                  " end_char) VALUES (?, ?, ?, ?, 0, ?, 0)")
        .bind_all(id, doc, symbol_id, start, end)
        .run();
  }
  sqlite::Connection& conn() { return conn_; }

 private:
  sqlite::Connection conn_;
};

class Search : public ::testing::Test {
 protected:
  // Whatever cached_paths() reports was therefore put there by the running test.
  void SetUp() override { detail::clear_cache(); }
  // As a fixture member it outlives the connections that are local to a test body.
  vorlan::TempDir tmp{"symrank"};
};

TEST_F(Search, DefinitionsWithOneBasedLines) {
  Snapshot s(tmp.path() / "a.db");
  auto parser = s.symbol("scip-typescript npm p 1 src/`a.ts`/Parser#", "Parser");
  auto parse = s.symbol("scip-typescript npm p 1 src/`a.ts`/Parser#parse().", "parse");
  auto parse_file = s.symbol("scip-typescript npm p 1 src/`b.ts`/parseFile().", "parseFile");
  s.symbol("scip-typescript npm lib 1 `lib.d.ts`/parse().", "parse");  // external: no definition
  s.definition(parser, 1, 4, 9);
  s.definition(parse, 1, 20, 22, 50);
  s.definition(parse, 2, 1, 2, 10);  // the lower row id wins
  s.definition(parse_file, 2, 0, 0);
  EXPECT_EQ(search_symbols(s.conn(), "how does parse file work?"),
            (std::vector<SymbolHit>{{"src/b.ts", 1, 1, "src.b.ts.parseFile", DescriptorKind::METHOD},
                                    {"src/b.ts", 2, 3, "src.a.ts.Parser.parse", DescriptorKind::METHOD}}));
  EXPECT_EQ(search_symbols(s.conn(), "the Parser"),
            (std::vector<SymbolHit>{{"src/a.ts", 5, 10, "src.a.ts.Parser", DescriptorKind::TYPE}}));
  EXPECT_EQ(search_symbols(s.conn(), "Parser.parse")[0].dotted_path, "src.a.ts.Parser.parse");
  EXPECT_EQ(search_symbols(s.conn(), "parse file", 1).size(), 1u);
  // A zero or negative limit means no hits, not an unlimited search.
  EXPECT_TRUE(search_symbols(s.conn(), "parse file", 0).empty());
  EXPECT_TRUE(search_symbols(s.conn(), "parse file", -3).empty());
  EXPECT_TRUE(search_symbols(s.conn(), "nothing matches").empty());
}

TEST_F(Search, ScanCapAndLimitCountOnlyHits) {
  Snapshot s(tmp.path() / "b.db");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    char name[8];
    // Zero padding makes all names equally long and their code point order equal to the numeric
    // one, so ids[i] belongs to the candidate at rank i + 1.
    std::snprintf(name, sizeof name, "w%03d", i);
    ids.push_back(s.symbol(std::string("s m p v ") + name + "#", "widget"));
  }
  s.definition(ids[249], 1, 0, 1);
  EXPECT_TRUE(search_symbols(s.conn(), "widget").empty());  // only 200 candidates are looked at
  // Index 199 is the 200th candidate, the last one inside the cap. The name map was cached by the
  // search above, yet this new row is found because definitions are read on each search.
  s.definition(ids[199], 1, 7, 8);
  EXPECT_EQ(search_symbols(s.conn(), "widget"), (std::vector<SymbolHit>{{"src/a.ts", 8, 9, "w199", DescriptorKind::TYPE}}));
  s.definition(ids[2], 2, 0, 0);
  s.definition(ids[6], 2, 3, 3);
  // The limit counts hits, not candidates: ranks 1, 2 and 4 to 6 have no definition and use up
  // none of the two places.
  auto hits = search_symbols(s.conn(), "widget", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].dotted_path, "w002");
  EXPECT_EQ(hits[1].dotted_path, "w006");
}

TEST_F(Search, NoTokensNeverTouchTheDatabase) {
  sqlite::Connection empty(":memory:");  // no tables: any query would fail
  EXPECT_TRUE(search_symbols(empty, "the and how?").empty());
  EXPECT_TRUE(search_symbols(empty, "").empty());
  // With a real token the name map has to be read, and the absent table surfaces as an exception.
  EXPECT_THROW(search_symbols(empty, "parser"), sqlite::SqliteError);
}

TEST_F(Search, NamesEqualAfterLoweringShareOneKeyInMapOrder) {
  Snapshot s(tmp.path() / "c.db");
  s.symbol("s m p v b/parser.", "parser");
  s.symbol("s m p v a/Parser#", "Parser");
  auto lower = detail::build_lower_map(s.conn());
  ASSERT_NE(lower->find("parser"), nullptr);
  // The order follows insertion; sorting by symbol text would put a/Parser# first.
  EXPECT_EQ(paths(*lower->find("parser")), (V{"b.parser", "a.Parser"}));
  // find() does not lower its argument, so a caller must pass a lowered key.
  EXPECT_EQ(lower->find("Parser"), nullptr);
}

TEST_F(Search, NameMapCacheIsBoundedAndLeastRecentlyUsedFirst) {
  std::vector<std::unique_ptr<Snapshot>> dbs;
  for (int i = 0; i < 65; ++i) dbs.push_back(std::make_unique<Snapshot>(tmp.path() / ("s" + std::to_string(i) + ".db")));
  dbs[0]->symbol("s m p v Early#", "Early");
  // Fills the cache exactly to its bound of 64. Databases without any symbols take a place as
  // well.
  for (int i = 0; i < 64; ++i) search_symbols(dbs[i]->conn(), "early");
  auto cached = detail::cached_paths();
  ASSERT_EQ(cached.size(), 64u);
  EXPECT_EQ(cached.front(), symbols::db_path(dbs[0]->conn()));
  // Entries are kept until evicted: a symbol added later is not seen.
  dbs[0]->symbol("s m p v Late#", "Late");
  // This lookup also moves s0 from the front to the back, which makes s1 the next to be evicted.
  auto before = detail::lower_map(dbs[0]->conn());
  EXPECT_EQ(before->find("late"), nullptr);
  EXPECT_EQ(detail::cached_paths().back(), symbols::db_path(dbs[0]->conn()));  // now most recent
  search_symbols(dbs[64]->conn(), "early");
  cached = detail::cached_paths();
  ASSERT_EQ(cached.size(), 64u);
  EXPECT_EQ(cached.front(), symbols::db_path(dbs[2]->conn()));  // s1 was evicted, s0 survived
  EXPECT_EQ(std::count(cached.begin(), cached.end(), symbols::db_path(dbs[1]->conn())), 0);

  sqlite::Connection mem(":memory:");
  mem.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, display_name TEXT)");
  EXPECT_EQ(detail::lower_map(mem)->find("late"), nullptr);
  mem.exec("INSERT INTO global_symbols (symbol, display_name) VALUES ('s m p v Late#', 'Late')");
  EXPECT_NE(detail::lower_map(mem)->find("late"), nullptr);  // rebuilt every time
  // Lookups on an in-memory database neither enter the cache nor push anything out of it.
  EXPECT_EQ(detail::cached_paths().size(), 64u);
}

TEST_F(Search, ConcurrentSearchesShareTheCache) {
  std::vector<std::unique_ptr<Snapshot>> dbs;
  for (int i = 0; i < 4; ++i) {
    dbs.push_back(std::make_unique<Snapshot>(tmp.path() / ("t" + std::to_string(i) + ".db")));
    auto id = dbs.back()->symbol("s m p v Thing#", "Thing");
    // Each database has its own start line, so a hit taken from another thread's map or file would
    // show up as a wrong number.
    dbs.back()->definition(id, 1, i, i);
  }
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // The thread number is captured by value because the loop changes it; the rest is captured by
  // reference, which holds since all threads are joined before those objects go away.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      sqlite::Connection own(tmp.path() / ("t" + std::to_string(t) + ".db"), sqlite::OpenMode::ReadOnly);
      for (int i = 0; i < 50; ++i) {
        auto hits = search_symbols(own, "thing");
        // The size is tested first, so hits[0] is not read from an empty result.
        if (hits.size() != 1 || hits[0].start_line != t + 1) ++bad;
        // Clears at iterations 0, 10, 20, 30 and 40, while other threads may be using a cached
        // map; their results must not change.
        if (i % 10 == 0) detail::clear_cache();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorlan::symrank
