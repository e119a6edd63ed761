// Hybrid search: the fusion's rules as exact rows of a table, the lexical
// query rewrite, and semantic_search over real pieces: a TypeScript project
// indexed by the built `vorlan` (the real scip-typescript, the tiny model
// through the real semantic extra, the Zoekt stand-in's shards), served by the
// zoekt-webserver stand-in on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/support.hpp"
#include "support/test_util.hpp"
#include "support/tiny_model.hpp"
#include "support/zoekt_webserver.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/chunker/chunker.hpp"
#include "vorlan/semantic/hybrid.hpp"

namespace vorlan::semantic {

void PrintTo(const FusedHit& h, std::ostream* os) {
  *os << h.file_path << ":" << h.start_line << "-" << h.end_line << " symbol=" << h.symbol_name.value_or("<none>")
      << " content=" << h.content.substr(0, 20) << " score=" << h.score << " sources=";
  for (const std::string& s : h.sources) *os << s << ",";
}

namespace {

using search::ZoektHit;
using symrank::SymbolHit;
using vorlan::testing::error_text;

// ---------------------------------------------------------------------------
// Fusion

Row chunk(const std::string& path, std::int64_t start, std::int64_t end, const std::string& symbol = "",
          const std::string& content = "body") {
  // The chunk id and the vector keep their defaults, as the expected rows below depend only on
  // place, symbol, content and position in the list.
  Row r;
  r.file_path = path;
  r.start_line = start;
  r.end_line = end;
  r.symbol_name = symbol;
  r.content = content;
  return r;
}
// The service names another repository: the fusion never reads it.
ZoektHit line(const std::string& path, std::int64_t n, const std::string& text = "text") {
  return {"elsewhere", path, n, text};
}
SymbolHit def(const std::string& path, std::int64_t start, std::int64_t end, const std::string& dotted) {
  return {path, start, end, dotted, symbols::DescriptorKind::METHOD};
}
// The repository is fixed to "app" and must match the slug the table test passes to the fusion.
// The symbol is optional for a reason: a hit from a chunk without a symbol carries an empty
// string, while one from a lexical line alone carries no value.
FusedHit hit(const std::string& path, std::int64_t start, std::int64_t end, std::optional<std::string> symbol,
             const std::string& content, double score, std::vector<std::string> sources) {
  return {"app", path, start, end, std::move(symbol), content, score, std::move(sources)};
}
// The string constructor that takes a count repeats a single char, so a character of two UTF-8
// bytes needs this loop.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The position of an entry in rows, lines or defs is its rank in that leg, counted from 1. The
// order of expected counts as well, because whole vectors are compared.
struct FusionCase {
  const char* name;
  std::vector<Row> rows;
  std::vector<ZoektHit> lines;
  std::vector<SymbolHit> defs;
  std::vector<FusedHit> expected;
};

// An entry at rank r adds 1 / (60 + r) to the hit it lands on. In the case of the first and fourth
// lexical hit, b.py is second by vector and takes lexical ranks 1 and 4, so it scores 1/62 + 1/61
// + 1/64, about 0.048, and passes a.py with 1/61, about 0.016.
TEST(Fusion, ExamplesOfTheRules) {
  using V = std::vector<std::string>;
  // Source names keep the order vector, zoekt, symbol however the hit came about, and a leg that
  // credits a hit twice is still named once.
  const V vec{"vector"}, vz{"vector", "zoekt"}, vs{"vector", "symbol"}, z{"zoekt"}, s{"symbol"}, zs{"zoekt", "symbol"};
  // e501 is 501 code points in 1002 bytes, so a cut that counted bytes would keep only half of
  // what is expected. x500 sits exactly on the limit and must come through whole.
  const std::string e501 = repeat("\xc3\xa9", 501), x500(500, 'x'), long_line(600, 'l');
  // Merging does not renumber a leg: after two lexical lines fall into one chunk, the third still
  // scores 1/63. Rows that stand alone take the span of their line or definition, and a
  // symbol-only row has empty content. Sums are written out in leg order instead of as decimals,
  // so that each term can be traced to its rank.
  const std::vector<FusionCase> cases = {
      {"three empty lists", {}, {}, {}, {}},
      {"vector rows alone, content cut to 500 code points",
       {chunk("a.py", 1, 9, "f", e501), chunk("b.py", 1, 9, "", x500), chunk("c.py", 3, 4, "g", "")},
       {},
       {},
       {hit("a.py", 1, 9, "f", repeat("\xc3\xa9", 500), 1.0 / 61, vec), hit("b.py", 1, 9, "", x500, 1.0 / 62, vec),
        hit("c.py", 3, 4, "g", "", 1.0 / 63, vec)}},
      {"hits on a chunk's first and last line credit it, one line outside stands alone",
       {chunk("a.py", 10, 20)},
       {line("a.py", 10), line("a.py", 20), line("a.py", 21, long_line)},
       {},
       {hit("a.py", 10, 20, "", "body", 1.0 / 61 + 1.0 / 61 + 1.0 / 62, vz),
        hit("a.py", 21, 21, std::nullopt, long_line.substr(0, 500), 1.0 / 63, z)}},
      {"of two chunks holding the line the first in vector order is credited",
       {chunk("a.py", 5, 10, "inner"), chunk("a.py", 1, 30, "outer")},
       {line("a.py", 7)},
       {},
       {hit("a.py", 5, 10, "inner", "body", 1.0 / 61 + 1.0 / 61, vz), hit("a.py", 1, 30, "outer", "body", 1.0 / 62, vec)}},
      {"the second chunk holding the first and fourth lexical hit",
       {chunk("a.py", 1, 5), chunk("b.py", 1, 5)},
       {line("b.py", 2), line("c.py", 1, "c1"), line("c.py", 2, "c2"), line("b.py", 4)},
       {},
       {hit("b.py", 1, 5, "", "body", 1.0 / 62 + 1.0 / 61 + 1.0 / 64, vz), hit("a.py", 1, 5, "", "body", 1.0 / 61, vec),
        hit("c.py", 1, 1, std::nullopt, "c1", 1.0 / 62, z), hit("c.py", 2, 2, std::nullopt, "c2", 1.0 / 63, z)}},
      {"two lexical hits on one line outside every chunk merge",
       {},
       {line("c.py", 3, "first"), line("c.py", 3, "second")},
       {},
       {hit("c.py", 3, 3, std::nullopt, "first", 1.0 / 61 + 1.0 / 62, z)}},
      {"a definition is placed by its first line only",
       {chunk("a.py", 10, 20)},
       {},
       {def("a.py", 5, 12, "pkg.f"), def("a.py", 15, 40, "pkg.g")},
       {hit("a.py", 10, 20, "", "body", 1.0 / 61 + 1.0 / 62, vs), hit("a.py", 5, 12, "pkg.f", "", 1.0 / 61, s)}},
      {"equal scores: vector, then lexical, then symbol",
       {chunk("v1.py", 1, 9), chunk("v2.py", 1, 9), chunk("v3.py", 1, 9)},
       {line("v1.py", 1), line("v1.py", 2), line("z.py", 4, "z")},
       {def("v2.py", 1, 1, "p.a"), def("v2.py", 2, 2, "p.b"), def("s.py", 7, 8, "p.s")},
       {hit("v1.py", 1, 9, "", "body", 1.0 / 61 + 1.0 / 61 + 1.0 / 62, vz),
        hit("v2.py", 1, 9, "", "body", 1.0 / 62 + 1.0 / 61 + 1.0 / 62, vs), hit("v3.py", 1, 9, "", "body", 1.0 / 63, vec),
        hit("z.py", 4, 4, std::nullopt, "z", 1.0 / 63, z), hit("s.py", 7, 8, "p.s", "", 1.0 / 63, s)}},
      {"paths are compared exactly",
       {chunk("src/a.py", 1, 10)},
       {line("./src/a.py", 3, "dotted")},
       {},
       {hit("src/a.py", 1, 10, "", "body", 1.0 / 61, vec), hit("./src/a.py", 3, 3, std::nullopt, "dotted", 1.0 / 61, z)}},
      {"a one-line definition on a lexical-only line joins it and keeps the line",
       {},
       {line("b.py", 7, "def f(): pass")},
       {def("b.py", 7, 7, "m.f")},
       {hit("b.py", 7, 7, std::nullopt, "def f(): pass", 1.0 / 61 + 1.0 / 61, zs)}},
  };
  for (const FusionCase& c : cases) {
    // The trace puts the case name into a failure, which otherwise would show only two lists.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reciprocal_rank_fusion("app", c.rows, c.lines, c.defs), c.expected);
  }
}

TEST(Fusion, ContainingChunkIsTheFirstEnclosingRow) {
  const std::vector<Row> rows = {chunk("a.py", 5, 10), chunk("a.py", 1, 30), chunk("b.py", 1, 3)};
  using K = std::tuple<std::string, std::int64_t, std::int64_t>;
  // The extra parentheses keep the macro from splitting the braced key at its commas.
  EXPECT_EQ(containing_chunk_key(rows, "a.py", 5), (K{"a.py", 5, 10}));
  EXPECT_EQ(containing_chunk_key(rows, "a.py", 11), (K{"a.py", 1, 30}));
  EXPECT_EQ(containing_chunk_key(rows, "b.py", 4), std::nullopt);
  EXPECT_EQ(containing_chunk_key(rows, "c.py", 1), std::nullopt);
}

TEST(LexicalQuery, ProseBecomesAnOrGroupAndEverythingElsePasses) {
  // A rewrite needs at least two distinct words of three letters or more that are not stopwords;
  // they are lowercased, kept in order of first use and joined with "or". A lowercase field such
  // as lang: at the start of a word, a quote or a parenthesis marks the query as Zoekt syntax and
  // leaves it alone. "Lang:go" is no field, so it yields the word lang, while go is too short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", "   "},
      {"parseConfig", "parseConfig"},
      {"how does payment retry backoff", "(payment or retry or backoff)"},
      {"Payment  RETRY\tpayment", "(payment or retry)"},
      {"lang:go retry payment", "lang:go retry payment"},
      {"retry payment lang:go", "retry payment lang:go"},
      {"retry payment\xc2\xa0r:app", "retry payment\xc2\xa0r:app"},  // after a no-break space
      {"retry payment Lang:go", "(retry or payment or lang)"},
      {"payment xlang:go retry", "(payment or xlang or retry)"},
      {"retry \"payment\" loop", "retry \"payment\" loop"},
      {"call f(x) twice", "call f(x) twice"},
      {"what is it", "what is it"},    // no token of three letters that is not a stopword
      {"is it a map", "is it a map"},  // one token
      {"?! ...", "?! ..."},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(zoekt_lexical_query(query), expected) << query;
}

// ---------------------------------------------------------------------------
// semantic_search over real pieces

namespace fs = std::filesystem;

// 1-based lines: totalArea's definition is line 12.
const char* SHAPES =
    "export interface Shape {\n"
    "  area(): number;\n"
    "}\n"
    "\n"
    "export class Square implements Shape {\n"
    "  constructor(private side: number) {}\n"
    "  area(): number {\n"
    "    return this.side * this.side;\n"
    "  }\n"
    "}\n"
    "\n"
    "export function totalArea(shapes: Shape[]): number {\n"
    "  let sum = 0;\n"
    "  for (const s of shapes) sum += s.area();\n"
    "  return sum;\n"
    "}\n";
const char* MAIN =
    "import { Square, totalArea } from './shapes';\n"
    "\n"
    "function report(): string {\n"
    "  return `total ${totalArea([new Square(2), new Square(3)])}`;\n"
    "}\n"
    "\n"
    "console.log(report());\n";

fs::path build_bin() { return fs::path(VORLAN_BINARY_DIR) / "bin"; }
// The TypeScript indexer comes from the source tree's dependencies, not from the build, so it can
// be absent. The fixture then skips its tests.
fs::path deps_bin() { return fs::path(VORLAN_SOURCE_DIR) / "deps" / "node_modules" / ".bin"; }
bool scip_typescript_present() { return fs::exists(deps_bin() / "scip-typescript"); }

// Keys come in iteration order, so comparing this list checks the order of the fields as well as
// their names.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The result's hit covering `line` of `path`, or null.
Json covering(const Json& result, const std::string& path, int line) {
  for (const Json& h : result["results"])
    if (h["filePath"] == path && h["startLine"].get<int>() <= line && line <= h["endLine"].get<int>()) return h;
  // The null pointer becomes a JSON null, which lets a caller test is_object() before reading any
  // field.
  return nullptr;
}

// Indexing is slow, so one data root with two indexed repositories serves every test here. Tests
// must leave it as they found it: the one that adds a table drops it again at its end.
class HybridSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the indexer the static pointers stay null. SetUp then skips each test before it can
    // use them, and deleting null pointers in the teardown does nothing.
    if (!scip_typescript_present()) return;
    dir_ = new TempDir("vorlan-hybrid-");
    // dir_ has to be set before this, because model_dir() and data() are derived from it.
    vorlan::testing::write_tiny_model(model_dir());
    repo_ = new vorlan::testing::GitRepo;
    repo_->write("tsconfig.json", R"({"compilerOptions": {"target": "es2020", "strict": true}, "include": ["src"]})");
    repo_->write("src/shapes.ts", SHAPES);
    repo_->write("src/main.ts", MAIN);
    repo_->write("src/circle.ts",
                 "import { Shape } from './shapes';\n\nexport class Circle implements Shape {\n"
                 "  constructor(private radius: number) {}\n  area(): number {\n"
                 "    return Math.PI * this.radius * this.radius;\n  }\n}\n");
    repo_->write("src/units.ts", "export function toSquareMeters(squareFeet: number): number {\n  return squareFeet * 0.092903;\n}\n");
    // The comment line holds the words of the prose query "total area of shapes" but not the name
    // totalArea, so that query has lexical matches here which the identifier alone does not.
    repo_->write("src/format.ts",
                 "// Formats the total area of all shapes for the report.\n"
                 "export function formatArea(value: number): string {\n  return value.toFixed(2) + ' m2';\n}\n");
    repo_->commit_all();
    // A second repository whose slug the pattern "app" also matches, with
    // more files than an answer holds that outrank the first one's for
    // totalArea (the term is in their names).
    other_ = new vorlan::testing::GitRepo;
    other_->write("src/extra.ts", "export const totalArea = (n: number) => n * 2;  // total area of shapes\n");
    for (int i = 0; i < 60; ++i)
      other_->write("src/totalArea" + std::to_string(i) + ".ts", "export const totalArea = " + std::to_string(i) + ";\n");
    other_->commit_all();
    // Only the first repository gets symbols and vectors. The second adds nothing but shards, so
    // whatever leaks from it into an answer must have come through the lexical leg.
    index(repo_->path(), {"--slug", "app", "--scip"});
    index(other_->path(), {"--slug", "app-extra", "--no-scip", "--no-semantic"});
    // Started after both index runs, over the shard directory they share.
    zoekt_ = new vorlan::testing::WebServer(config::zoekt_dir(data()));
    // The file named current holds the name of the live snapshot. The text is stripped, since a
    // trailing newline would otherwise become part of the path.
    const std::string live(strip(read_file(config::index_dir("app", data()) / "current")));
    snapshot_ = new sqlite::Connection(config::index_dir("app", data()) / live, sqlite::OpenMode::ReadOnly);
  }
  static void TearDownTestSuite() {
    // The reverse of the order of creation: the database connection and the server are gone before
    // dir_, which holds their files, is deleted.
    delete snapshot_;
    delete zoekt_;
    delete other_;
    delete repo_;
    delete dir_;
  }
  static fs::path data() { return dir_->path() / "data"; }
  static fs::path model_dir() { return dir_->path() / "model"; }
  static void index(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {(build_bin() / "vorlan").string(), "index", repo.string()});
    // deps_bin() is on PATH so that the child process can find scip-typescript.
    ProcessResult r = run_process(
        args, {.env = {{"VORLAN_DATA_DIR", data().string()},
                       {"VORLAN_EMBEDDING_MODEL", model_dir().string()},
                       {"VORLAN_SEMANTIC_EXTRA",
                        (build_bin().parent_path() / "lib/vorlan/extras/libvorlan_semantic_extra.so").string()},
                       {"PATH", build_bin().string() + ":" + deps_bin().string() + ":/usr/local/bin:/usr/bin:/bin"}},
               .input = ""});
    // A fatal assertion needs a function returning void, and it leaves only this function, not its
    // caller.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running.
    if (!scip_typescript_present())
      GTEST_SKIP() << "scip-typescript is not in deps/node_modules/.bin: run ./setup.sh --deps-only";
    // The cache of replacement models lives as long as the process, so it is emptied here to make
    // the tests independent of their order.
    clear_replacement_cache();
  }

  // The configuration the table was built with: the tiny model, no prefixes.
  embeddings::EmbeddingModel model_{{.model_name = model_dir().string()}};

  // A leg is switched off by withholding its source: no address for the lexical one, no connection
  // for the symbol one. The vector leg has no switch. A null model stands for model_, whose
  // identity matches the table.
  Json search(const std::string& query, int limit, bool zoekt, bool symbols,
              embeddings::EmbeddingModel* model = nullptr, const std::string& slug = "app") {
    return semantic_search(slug, query, limit,
                           {.root = data(),
                            .zoekt_base_url = zoekt ? std::optional(zoekt_->base_url()) : std::nullopt,
                            .model = model ? model : &model_,
                            .scip_conn = symbols ? snapshot_ : nullptr});
  }

  static inline TempDir* dir_ = nullptr;
  static inline vorlan::testing::GitRepo* repo_ = nullptr;
  static inline vorlan::testing::GitRepo* other_ = nullptr;
  static inline vorlan::testing::WebServer* zoekt_ = nullptr;
  static inline sqlite::Connection* snapshot_ = nullptr;
};

TEST_F(HybridSearch, ThreeLegsFuseIntoTheResultObject) {
  // The limit is well above the number of fused hits, so nothing is cut off.
  const Json r = search("total area of shapes", 100, true, true);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"query", "results", "total", "warning"}));
  EXPECT_EQ(r["query"], "total area of shapes");
  // Matching identities: the only warning is the unlisted model's about prefixes.
  EXPECT_EQ(r["warning"], *model_.prefix_warning());
  ASSERT_FALSE(r["results"].empty());
  EXPECT_EQ(r["total"], r["results"].size());
  // Only a starting ceiling for the descending check. First place in all three legs gives 3/61,
  // about 0.05.
  double previous = 1.0;
  for (const Json& h : r["results"]) {
    EXPECT_EQ(keys_of(h), (std::vector<std::string>{"repo", "filePath", "startLine", "endLine", "symbolName",
                                                    "content", "score", "sources"}));
    EXPECT_EQ(h["repo"], "app");
    EXPECT_TRUE(h["score"].is_number_float());
    EXPECT_LE(h["score"].get<double>(), previous);
    previous = h["score"].get<double>();
    // This path exists only in app-extra, whose slug also matches the pattern "app".
    EXPECT_NE(h["filePath"], "src/extra.ts");
    // The cut counts code points while size() counts bytes, so the bound leaves room for
    // characters of two bytes.
    EXPECT_LE(h["content"].get<std::string>().size(), 2 * CONTENT_TRUNCATE);
  }
  // totalArea is found by all three legs, and its chunk rises to the top.
  const Json total_area = covering(r, "src/shapes.ts", 12);
  ASSERT_TRUE(total_area.is_object()) << r.dump();
  EXPECT_EQ(total_area["sources"], Json::array({"vector", "zoekt", "symbol"}));
  EXPECT_EQ(r["results"][0]["sources"].size(), 3u) << r.dump();
}

TEST_F(HybridSearch, TheLexicalLegHoldsTheRepositorysOwnHitsAndTotal) {
  // "r:app" alone is a pattern: it names app-extra too, whose hits fill the answer.
  const search::ZoektAnswer loose = search::search_zoekt(zoekt_->base_url(), "r:app totalArea");
  // The 64 are 3 lines in app and 61 in app-extra, one in extra.ts and one in each of the 60
  // numbered files.
  EXPECT_EQ(loose.total_matches, 64);
  std::set<std::string> repos;
  for (const ZoektHit& h : loose.hits) repos.insert(h.repo);
  // This is the premise of the test: the loose query loses all of app's lines from the answer, so
  // the check below cannot pass by luck.
  ASSERT_EQ(repos, std::set<std::string>{"app-extra"});

  const HybridResult r =
      hybrid_search("app", "totalArea", 100, {.root = data(), .zoekt_base_url = zoekt_->base_url(), .model = &model_});
  ASSERT_TRUE(r.lexical.answer.has_value()) << r.lexical.error.value_or("");
  std::set<std::string> places;
  for (const ZoektHit& h : r.lexical.answer->hits) places.insert(h.repo + ":" + h.path + ":" + std::to_string(h.line_number));
  EXPECT_EQ(places, (std::set<std::string>{"app:src/shapes.ts:12", "app:src/main.ts:1", "app:src/main.ts:4"}));
  // The total must be scoped too: 3 for this repository, not the 64 of the loose query.
  EXPECT_EQ(r.lexical.answer->total_matches, 3);
  int from_zoekt = 0;
  for (const FusedHit& h : r.results) {
    EXPECT_TRUE(h.file_path != "src/extra.ts" && h.file_path.rfind("src/totalArea", 0) != 0) << h.file_path;
    // Each fused hit adds at most 1, since a source is named once. The two lines of main.ts may
    // share a chunk, so the three places guarantee only two hits, one for each file.
    from_zoekt += std::count(h.sources.begin(), h.sources.end(), "zoekt");
  }
  EXPECT_GE(from_zoekt, 2) << "the repository's own lines reach the fusion";
}

TEST_F(HybridSearch, LegsThatCannotAnswerAreLeftOutSilently) {
  // The baseline for what follows: an answer with a leg missing must equal it as a whole, warning
  // included, so a leg that drops out leaves no trace.
  const Json vector_only = search("square area", 100, false, false);
  for (const Json& h : vector_only["results"]) EXPECT_EQ(h["sources"], Json::array({"vector"}));

  // Nothing listens at a port that was just free.
  vorlan::testing::WebServer gone(config::zoekt_dir(data()));
  // The address is read while the server still runs, and then kept for use after the stop.
  const std::string down = gone.base_url();
  gone.stop();
  EXPECT_EQ(semantic_search("app", "square area", 100, {.root = data(), .zoekt_base_url = down, .model = &model_}),
            vector_only);

  // A snapshot without the SCIP tables: the symbol search fails.
  sqlite::Connection empty(":memory:");
  const Json with_zoekt = search("square area", 100, true, false);
  EXPECT_EQ(semantic_search("app", "square area", 100,
                            {.root = data(), .zoekt_base_url = zoekt_->base_url(), .model = &model_, .scip_conn = &empty}),
            with_zoekt);
  // Guards the comparison above: if the lexical leg had added nothing, equality would prove
  // little.
  EXPECT_NE(with_zoekt, vector_only);
}

TEST_F(HybridSearch, LegsRunOnceAreHandedInAndKeptInTheResult) {
  // Legs a front end ran for its own panes serve the fusion as they are.
  LexicalLeg lexical = run_lexical_leg(zoekt_->base_url(), hybrid_zoekt_query("app", "totalArea"));
  ASSERT_TRUE(lexical.answer.has_value()) << lexical.error.value_or("");
  // Taken from the same snapshot that search() uses, so that the two results can be compared in
  // full.
  SymbolLeg symbols = run_symbol_leg(*snapshot_, "totalArea");
  ASSERT_TRUE(symbols.hits.has_value() && !symbols.hits->empty()) << symbols.error.value_or("");
  // Neither an address nor a connection is given, so lexical and symbol hits can come only from
  // the legs handed in.
  const HybridResult handed =
      hybrid_search("app", "totalArea", 100, {.root = data(), .model = &model_, .lexical = &lexical, .symbols = &symbols});
  EXPECT_EQ(hybrid_result_json(handed), search("totalArea", 100, true, true)) << "as if it had run them itself";
  ASSERT_TRUE(handed.lexical.answer.has_value());
  EXPECT_EQ(handed.lexical.answer->hits, lexical.answer->hits) << "the answer whole";
  EXPECT_EQ(handed.symbols.hits, symbols.hits);
  EXPECT_FALSE(handed.vector_rows.empty());

  // A lexical leg that asked another question is not taken for this one.
  LexicalLeg other = run_lexical_leg(zoekt_->base_url(), scoped_zoekt_query("app", "total area"));
  // A leg is matched by its query text. The scoped query keeps "total area" as typed, whereas the
  // hybrid one turns it into an "or" group, so the texts differ and the leg is refused.
  ASSERT_NE(other.query_text, hybrid_zoekt_query("app", "total area")) << "prose is rewritten for the fusion";
  const HybridResult not_taken = hybrid_search("app", "total area", 100, {.root = data(), .model = &model_, .lexical = &other});
  EXPECT_EQ(not_taken.lexical.answer.has_value(), false) << "no service given: the leg is left out";
  for (const FusedHit& h : not_taken.results) EXPECT_EQ(h.sources, std::vector<std::string>{"vector"});

  // Failing legs keep their errors; the fusion goes on without them.
  vorlan::testing::WebServer gone(config::zoekt_dir(data()));
  const std::string down = gone.base_url();
  gone.stop();
  sqlite::Connection broken(":memory:");
  // The table exists but lacks the columns a search needs, so the symbol leg starts and fails.
  // With no such table at all, as in the last check of this test, it returns neither hits nor an
  // error.
  broken.exec("CREATE TABLE global_symbols (x)");
  const HybridResult failed =
      hybrid_search("app", "square area", 100, {.root = data(), .zoekt_base_url = down, .model = &model_, .scip_conn = &broken});
  EXPECT_TRUE(failed.lexical.error.has_value());
  EXPECT_FALSE(failed.lexical.answer.has_value());
  EXPECT_TRUE(failed.symbols.error.has_value());
  EXPECT_FALSE(failed.symbols.hits.has_value());
  // The errors are kept in the result object for a front end, but the JSON is the same as if the
  // legs had not been asked for.
  EXPECT_EQ(hybrid_result_json(failed), search("square area", 100, false, false));

  // An empty database, standing for a snapshot that holds no symbols.
  sqlite::Connection syntax_only(":memory:");
  const SymbolLeg none = run_symbol_leg(syntax_only, "totalArea");
  EXPECT_FALSE(none.hits.has_value());
  EXPECT_FALSE(none.error.has_value()) << "a snapshot without SCIP symbols is no failure";
}

TEST_F(HybridSearch, LimitIsAPrefixLengthOfTheFusedList) {
  const std::string q = "total area of shapes";
  const Json all = search(q, 1000, true, true);
  const std::size_t n = all["results"].size();
  // More than three hits are needed for the limits 3 and -2 to cut anything in a telling way.
  ASSERT_GT(n, 3u) << all.dump(1);
  // Builds the expected array from the first k hits. k must not exceed n, or the iterator would
  // run past the end.
  auto first = [&](std::size_t k) {
    return Json(std::vector<Json>(all["results"].begin(), all["results"].begin() + static_cast<std::ptrdiff_t>(k)));
  };
  // A negative limit drops that many hits from the end, so -2 keeps n - 2, and one larger than the
  // list keeps none instead of failing.
  const std::vector<std::pair<int, std::size_t>> cases = {{0, 0}, {3, 3}, {-2, n - 2}, {-1000, 0}};
  for (const auto& [limit, kept] : cases) {
    const Json r = search(q, limit, true, true);
    EXPECT_EQ(r["results"], first(kept)) << limit;
    // total counts what is returned after the cut, not the length of the full list.
    EXPECT_EQ(r["total"], kept) << limit;
  }
  // A limit beyond the end of the list returns what there is.
  EXPECT_EQ(search(q, 10, true, true)["results"], first(std::min<std::size_t>(n, 10)));
}

TEST_F(HybridSearch, AMissingIndexOrAnUnsafeSlugIsNoSemanticIndex) {
  // A well-formed slug that simply has no table, as against the unsafe ones below.
  EXPECT_EQ(error_text<NoSemanticIndexError>([&] { search("total", 10, true, true, nullptr, "shop"); }),
            "no semantic index for shop \xe2\x80\x94 run vorlan reindex shop");
  TempDir fresh("vorlan-hybrid-empty-");
  const fs::path root = fresh.path() / "data";
  // These slugs would climb out of the table directory, name a hidden entry or name nothing. They
  // get the same error as an unknown repository, with the slug repeated as given.
  for (const std::string slug : {"../outside", "app/../../x", ".hidden", ""}) {
    EXPECT_EQ(error_text<NoSemanticIndexError>(
                  [&] { semantic_search(slug, "total", 10, {.root = root, .model = &model_}); }),
              "no semantic index for " + slug + " \xe2\x80\x94 run vorlan reindex " + slug);
  }
  // Lists everything under the fresh directory, one level above the data root, so a path that
  // climbed out of the table directory would show up here. Only the root and lancedb itself may
  // exist.
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(fresh.path()))
    made.push_back(e.path().lexically_relative(fresh.path()).string());
  // Directory iteration has no fixed order.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"data", "data/lancedb"}));
  // The missing index is noticed before the query is embedded, so these calls do not pay for
  // loading the model.
  EXPECT_FALSE(model_.loaded());

  // Without the semantic extra a reindex builds no table: the install comes first.
  vorlan::testing::ScopedEnv no_extra("VORLAN_SEMANTIC_EXTRA", (fresh.path() / "no-extra.so").string());
  // The same query as at the start of the test, with only the extra's path changed, now names the
  // install as the first step.
  EXPECT_EQ(error_text<NoSemanticIndexError>([&] { search("total", 10, true, true, nullptr, "shop"); }),
            "no semantic index for shop \xe2\x80\x94 install the semantic extra (vorlan-extras install semantic), "
            "then run vorlan reindex shop");
}

TEST_F(HybridSearch, AnotherIdentityQueriesWithTheTablesModelLoadedOncePerProcess) {
  const Json expected = search("square area", 100, true, true);
  // The weights are the same and only the prefixes differ, so the results can be compared with the
  // baseline. The apostrophe in "it's" tests the quoting in the warning, which turns to double
  // quotes for a text that holds a single one.
  embeddings::EmbeddingModel other({.model_name = model_dir().string(), .query_prefix = "q: ", .doc_prefix = "it's"});
  const std::string dir = model_dir().string();
  // The content format is written out as 2 here but comes from chunker::CONTENT_FORMAT below, so a
  // new format number means editing this text.
  const std::string warning = "configured embedding model " + dir + "@unpinned (prefixes 'q: '/\"it's\", content format 2) "
                              "differs from the index's " + dir + "@unpinned (prefixes ''/'', content format 2); "
                              "queried with the index's \xe2\x80\x94 run vorlan reindex app to migrate";
  // The second round must give the same answer from the cached replacement as the first gave while
  // loading it.
  for (int call = 0; call < 2; ++call) {
    Json r = search("square area", 100, true, true, &other);
    // The replacement has explicit prefixes: no prefix warning after the mismatch text.
    EXPECT_EQ(r["warning"], warning);
    EXPECT_EQ(r["results"], expected["results"]);
  }
  // The configured model is set aside without being loaded, because the query is embedded by the
  // replacement.
  EXPECT_FALSE(other.loaded());
  const TableIdentity stored{dir, "unpinned", "", "", chunker::CONTENT_FORMAT};
  // One entry after two calls shows that the second call reused the first one's model.
  EXPECT_EQ(cached_replacement_identities(), std::vector<TableIdentity>{stored});
  std::shared_ptr<embeddings::EmbeddingModel> kept = cached_replacement(stored);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->loaded());
  // Both prefixes are explicitly empty, taken from the table and not from the configured model.
  EXPECT_EQ(kept->prefixes(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(HybridSearch, AContentFormatOfItsOwnIsAnIdentityMismatch) {
  // Writes to the data root shared by the suite, which is why the table is dropped at the end.
  SemanticStore store(config::lancedb_dir(data()));
  std::vector<Row> rows;
  for (auto& [path, file_rows] : store.rows_by_path("app"))
    for (Row& row : file_rows) {
      // Only the format number changes. Vectors and text are copied as they are, so any difference
      // in the answer comes from the identity check alone.
      row.content_format = 1;
      rows.push_back(std::move(row));
    }
  store.overwrite("older", rows);
  const Json r = search("square area", 100, false, false, nullptr, "older");
  const std::string dir = model_dir().string();
  EXPECT_EQ(r["warning"], "configured embedding model " + dir + "@unpinned (prefixes ''/'', content format 2) "
                          "differs from the index's " + dir + "@unpinned (prefixes ''/'', content format 1); "
                          "queried with the index's \xe2\x80\x94 run vorlan reindex older to migrate");
  const Json same = search("square area", 100, false, false);
  ASSERT_EQ(r["results"].size(), same["results"].size());
  // Paths and scores are compared one by one, because whole hits would differ in their repo field.
  for (std::size_t i = 0; i < same["results"].size(); ++i) {
    EXPECT_EQ(r["results"][i]["filePath"], same["results"][i]["filePath"]);
    EXPECT_EQ(r["results"][i]["score"], same["results"][i]["score"]);
  }
  store.drop("older");
}

TEST_F(HybridSearch, BadQueriesStillAnswer) {
  // Blank and empty queries: the Zoekt query is the bare repository term.
  for (const std::string q : {"", "   "}) {
    // With all legs on, a blank query must rank just as the vector leg does alone, and the query
    // is echoed with its blanks intact.
    const Json r = search(q, 100, true, true);
    EXPECT_EQ(r["query"], q);
    EXPECT_EQ(r["results"], search(q, 100, false, false)["results"]) << q;
  }
  // Punctuation Zoekt refuses as a pattern, and an unbalanced group: the
  // lexical leg is left out, the others answer.
  for (const std::string q : {"?!", "(((", "*"}) {
    const Json r = search(q, 100, true, true);
    // The baseline keeps the symbol leg on, so only the lexical leg is shown to drop out.
    EXPECT_EQ(r["results"], search(q, 100, false, true)["results"]) << q;
    // Without this, two empty lists would also count as equal.
    EXPECT_FALSE(r["results"].empty()) << q;
  }
  // The user's own Zoekt syntax is honoured.
  const Json scoped = search("f:main totalArea", 100, true, false);
  std::size_t lexical = 0;
  for (const Json& h : scoped["results"])
    if (h["sources"].size() > 1) {
      ++lexical;
      EXPECT_EQ(h["filePath"], "src/main.ts") << scoped.dump();
    }
  // Makes sure the loop has checked at least one hit.
  EXPECT_GT(lexical, 0u) << scoped.dump();
  // Not text at all.
  EXPECT_THROW(search("caf\xe9", 10, true, true), InvalidArgumentError);
}

}  // namespace
}  // namespace vorlan::semantic
