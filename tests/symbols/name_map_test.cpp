/*
 * Tests the path from SCIP symbol strings to name lookup. Symbols are parsed into descriptors,
 * turned into candidates with a dotted path and a kind, gathered from a snapshot database into a
 * NameMap, and finally matched by dotted suffix. The database test builds its own table in a
 * temporary folder, and the matching test fills its map by hand, so neither needs an index.
 */
#include <gtest/gtest.h>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::symbols {
namespace {

using S = ScipDescriptor::Suffix;
using D = std::vector<ScipDescriptor>;

// The accepted cases cover escaping and suffixes: a double space stands for a space inside a
// package field, a doubled backtick for one backtick, and the "+1" that tells overloads apart is
// dropped. The rejected ones are local symbols, headers without descriptors, a name with a missing
// or unknown suffix, and unclosed backticks or parentheses.
TEST(ParseScipDescriptors, Grammar) {
  struct Case {
    std::string symbol;
    std::optional<D> expected;
  } cases[] = {
      {"scip-typescript npm pkg 1.0 src/`a.ts`/Foo#bar().",
       D{{"src", S::Namespace}, {"a.ts", S::Namespace}, {"Foo", S::Type}, {"bar", S::Method}}},
      {"scip-python python my  pkg 0.1 `m.sub`/C#f(+1).",
       D{{"m.sub", S::Namespace}, {"C", S::Type}, {"f", S::Method}}},
      {"s m p v `a``b`.", D{{"a`b", S::Term}}},
      {"s m p v T#[U]", D{{"T", S::Type}, {"U", S::TypeParameter}}},
      {"s m p v f().(x)", D{{"f", S::Method}, {"x", S::Parameter}}},
      {"s m p v docs:m!", D{{"docs", S::Meta}, {"m", S::Macro}}},
      {"s . . . `lib.d.ts`/Array#", D{{"lib.d.ts", S::Namespace}, {"Array", S::Type}}},
      {"local 7", std::nullopt},
      {"s m p v", std::nullopt},
      {"s m p v ", std::nullopt},
      {"s m p", std::nullopt},
      {"s m p v Foo", std::nullopt},
      {"s m p v Foo?", std::nullopt},
      {"s m p v `Foo#", std::nullopt},
      {"s m p v f(x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_scip_descriptors(c.symbol), c.expected) << c.symbol;
}

// The kind comes from the last descriptor, and a macro counts as a METHOD. Parameters, type
// parameters and locals yield no candidate.
TEST(ScipCandidate, DottedPathAndKind) {
  EXPECT_EQ(scip_candidate("s m p v a/B#c()."), (Candidate{"s m p v a/B#c().", "a.B.c", DescriptorKind::METHOD}));
  EXPECT_EQ(scip_candidate("s m p v a/B#")->kind, DescriptorKind::TYPE);
  EXPECT_EQ(scip_candidate("s m p v a/B#x.")->kind, DescriptorKind::TERM);
  EXPECT_EQ(scip_candidate("s m p v a/")->kind, DescriptorKind::NAMESPACE);
  EXPECT_EQ(scip_candidate("s m p v a:")->kind, DescriptorKind::META);
  EXPECT_EQ(scip_candidate("s m p v m!")->kind, DescriptorKind::METHOD);
  EXPECT_EQ(scip_candidate("s m p v f().(x)"), std::nullopt);
  EXPECT_EQ(scip_candidate("s m p v T#[U]"), std::nullopt);
  EXPECT_EQ(scip_candidate("local 1"), std::nullopt);
}

// Rows are inserted out of id order on purpose: "parser" goes in first with id 5 but must come
// last among the names.
TEST(NameMap, FromGlobalSymbolsInIdOrder) {
  vorlan::TempDir tmp("symbols");
  sqlite::Connection c(tmp.path() / "snap.db");
  c.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL UNIQUE, display_name TEXT,"
         " kind INTEGER)");
  auto ins = c.prepare("INSERT INTO global_symbols (id, symbol, display_name) VALUES (?, ?, ?)");
  auto add = [&](int id, const char* sym, std::optional<std::string> display) {
    // A statement that has run must be reset before it can be bound again.
    ins.reset();
    ins.bind_all(id, sym, display).run();
  };
  add(5, "s m p v a/parser.", "parser");
  add(1, "s m p v a/Parser#", "Parser");
  // With a null or empty display name the name comes from the last descriptor, here "parse" and,
  // in the next row, "run".
  add(2, "s m p v a/Parser#parse().", std::nullopt);
  add(3, "s m p v a/Parser#run().", "");
  // This row, the broken symbol and the parameter below must leave no entry, even though each has
  // a display name.
  add(4, "local 9", "x");
  add(6, "s m p v broken", "broken");
  add(7, "s m p v a/Other#parse().", "parse");
  add(8, "s m p v a/f().(arg)", "arg");
  NameMap map = name_map(c);
  std::vector<std::string> names;
  for (const auto& [name, cands] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Parser", "parse", "run", "parser"}));
  ASSERT_NE(map.find("parse"), nullptr);
  // Ids 2 and 7 share one name, and their candidates keep id order.
  EXPECT_EQ(*map.find("parse"), (std::vector<Candidate>{{"s m p v a/Parser#parse().", "a.Parser.parse", DescriptorKind::METHOD},
                                                        {"s m p v a/Other#parse().", "a.Other.parse", DescriptorKind::METHOD}}));
  EXPECT_EQ(map.find("x"), nullptr);
  EXPECT_EQ(db_path(c), (tmp.path() / "snap.db").string());

  // An in-memory database has no file path, and this one lacks the global_symbols table, so
  // building the map throws.
  sqlite::Connection mem(":memory:");
  EXPECT_EQ(db_path(mem), "");
  EXPECT_THROW(name_map(mem), sqlite::SqliteError);
}

// A query has to match whole components from the end of the dotted path: "config.load" finds
// loader.Config.load when case is ignored, but never fig.load.
TEST(DottedSuffixMatches, WholeComponentsAndCase) {
  NameMap map;
  map.append("load", {"1", "loader.Config.load", DescriptorKind::METHOD});
  map.append("load", {"2", "fig.load", DescriptorKind::METHOD});
  map.append("Load", {"3", "x.ÉCOLE.Load", DescriptorKind::METHOD});
  map.append("config", {"4", "Config", DescriptorKind::TYPE});
  map.append("key", {"5", "a.\u212Aey", DescriptorKind::TERM});  // KELVIN SIGN lowers to "k"
  // Joins the matching symbols, so one string checks both which candidates are found and their
  // order.
  auto ids = [&](std::string_view q, bool cs) {
    std::string out;
    for (const Candidate& c : dotted_suffix_matches(map, q, {.case_sensitive = cs})) out += c.symbol;
    return out;
  };
  EXPECT_EQ(ids("Config.load", true), "1");
  EXPECT_EQ(ids("config.load", true), "");
  EXPECT_EQ(ids("config.load", false), "1");
  EXPECT_EQ(ids("fig.load", true), "2");
  EXPECT_EQ(ids("load", true), "12");
  EXPECT_EQ(ids("load", false), "123");
  EXPECT_EQ(ids("école.load", false), "3");
  EXPECT_EQ(ids("École.Load", true), "");
  // Found although the map's name is "config": case is judged on the dotted path. For the same
  // reason "key" finds nothing below when case matters, as that path holds the Kelvin sign.
  EXPECT_EQ(ids("Config", true), "4");
  EXPECT_EQ(ids("KEY", false), "5");
  EXPECT_EQ(ids("a.key", false), "5");
  EXPECT_EQ(ids("key", true), "");
  EXPECT_EQ(ids("", false), "");
  EXPECT_EQ(ids("oader.Config.load", true), "");
}

// Equal candidates must hash alike; a different kind alone makes them unequal.
TEST(CandidateValue, HashesAndComparesByAllFields) {
  Candidate a{"s", "p.q", DescriptorKind::TYPE};
  Candidate b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Candidate>{}(a), std::hash<Candidate>{}(b));
  b.kind = DescriptorKind::TERM;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorlan::symbols
