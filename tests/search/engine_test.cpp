// The shard and the searcher of the Zoekt stand-in, on shards written here.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "zoekt/language.hpp"
#include "zoekt/searcher.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::zoekt;

struct Doc {
  std::string path, content;
};

// Writes `docs` (in this order) as shard `name` of repository `repo`.
std::shared_ptr<const Shard> make_shard(const fs::path& dir, const std::string& repo, const std::vector<Doc>& docs,
                                        int number = 0) {
  fs::path path = dir / shard_file_name(repo, number);
  {
    ShardWriter w(path);
    TrigramCollector tc;
    for (const Doc& d : docs)
      w.add_file({d.path, "blob-" + d.path, language_of(d.path), static_cast<std::int64_t>(d.content.size())},
                 d.content, tc.collect(d.content));
    w.add_skipped({"huge.bin", "0123", "too large"});
    ShardMeta meta;
    meta.repository = repo;
    meta.commit = "c0ffee";
    w.finish(meta);
  }
  return Shard::open(path);
}

const std::vector<Doc> CORPUS = {
    {"README.md", "Parse the CONFIG file.\nSee parse_config().\n"},
    {"src/config.c", "int parse_config(const char *p) {\n  return ParseConfig(p);\n}\n"},
    {"src/util.py", "def helper():\n    return 'café Été'\n# TODO: fooBar foo_bar\n"},
    {"src/x.go", "func Foo() {}\nfunc foo_bar() {}\n\tre := `a|b`\n"},
    {"tiny.txt", "ab\n"},
};

std::set<std::string> matching_paths(const SearchResult& r) {
  std::set<std::string> out;
  for (const FileMatch& f : r.files) out.insert(f.file_name);
  return out;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { shards_ = {make_shard(dir_.path(), "app", CORPUS)}; }
  SearchResult run(const std::string& q, SearchOptions o = {}) { return search(shards_, parse_query(q), o); }
  TempDir dir_{"vorlan-zoekt-engine-"};
  std::vector<std::shared_ptr<const Shard>> shards_;
};

// The trigram index only narrows the work: every content term must find
// exactly the files that a scan of every file with the same expression finds.
TEST_F(Engine, IndexedSearchAgreesWithAFullScan) {
  for (std::string term : {"parse_config", "CONFIG", "config", "parseconfig", "Été", "été", "café", "ab", "a",
                           "foo.bar", "foo|Parse", "^func", "\\bfoo\\b", "(?i)été", "[A-Z]oo", "x{2,}", "é",
                           "return.*\\(", "Foo()", "z+", "TODO: fo"}) {
    bool sensitive = false;
    for (std::size_t i = 0; i < term.size(); ++i) {
      if (term[i] == '\\') {
        ++i;
        continue;
      }
      if (term[i] >= 'A' && term[i] <= 'Z') sensitive = true;
    }
    QueryNode q = parse_query(term);
    RE2::Options opts;
    opts.set_case_sensitive(sensitive);
    RE2 re("(?m)" + (q.literal ? RE2::QuoteMeta(term) : term), opts);
    ASSERT_TRUE(re.ok()) << term;
    std::set<std::string> expected;
    for (const Doc& d : CORPUS)
      if (RE2::PartialMatch(d.content, re)) expected.insert(d.path);
    EXPECT_EQ(matching_paths(search(shards_, q, {})), expected) << term;
  }
}

TEST_F(Engine, LinesFragmentsAndContext) {
  SearchOptions o;
  o.num_context_lines = 1;
  SearchResult r = run("f:config\\.c$ return", o);
  ASSERT_EQ(r.files.size(), 1u);
  const FileMatch& f = r.files[0];
  EXPECT_EQ(f.repository, "app");
  EXPECT_EQ(f.language, "C");
  EXPECT_EQ(f.version, "c0ffee");
  ASSERT_EQ(f.lines.size(), 1u);
  const LineMatch& lm = f.lines[0];
  EXPECT_EQ(lm.line, "  return ParseConfig(p);");
  EXPECT_EQ(lm.line_number, 2);
  EXPECT_EQ(lm.before, "int parse_config(const char *p) {");
  EXPECT_EQ(lm.after, "}");
  ASSERT_EQ(lm.fragments.size(), 1u);
  EXPECT_EQ(lm.fragments[0].line_offset, 2);
  EXPECT_EQ(lm.fragments[0].offset, lm.line_start + 2);
  EXPECT_EQ(lm.fragments[0].match_length, 6);
  EXPECT_EQ(r.stats.match_count, 1);

  // Context stops at the file's edges; the last line has no line end.
  r = run("Parse the", o);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].lines[0].before, "");
  EXPECT_EQ(r.files[0].lines[0].after, "See parse_config().");
}

TEST_F(Engine, RanksWholeWordsAndSeveralTermsFirst) {
  // foo_bar as a whole word (x.go line 2, util.py line 3) before fooBar-like partial hits.
  SearchResult r = run("foo_bar");
  ASSERT_FALSE(r.files.empty());
  for (const FileMatch& f : r.files) EXPECT_GE(f.lines.front().score, 2.0) << f.file_name;
  // A line holding both terms of an or-group outranks lines holding one.
  r = run("(helper or TODO or foo_bar)");
  ASSERT_FALSE(r.files.empty());
  EXPECT_EQ(r.files[0].file_name, "src/util.py");
}

TEST_F(Engine, HonoursDisplayAndMatchLimits) {
  SearchOptions o;
  o.max_doc_display = 1;
  SearchResult r = run("config", o);
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.stats.file_count, 2);  // README.md and src/config.c
  EXPECT_EQ(r.stats.match_count, 4);

  o = {};
  o.max_match_display = 3;
  r = run("config", o);
  std::size_t lines = 0;
  for (const FileMatch& f : r.files) lines += f.lines.size();
  EXPECT_EQ(lines, 3u);

  o = {};
  o.shard_max_match_count = 1;
  r = run("config", o);
  EXPECT_TRUE(r.stats.limit_hit);
  EXPECT_EQ(r.files.size(), 1u);
}

// Where a limit or the time ended the search, the count is a lower bound and
// the statistics say so as Zoekt's do: candidate files skipped (or counted in
// part) and shards skipped. A shard without candidates is not one skipped.
TEST_F(Engine, ACountCutShortSaysSoInTheSkippedFilesAndShards) {
  shards_.push_back(make_shard(dir_.path(), "other", {{"lib/config.py", "config = 1\n"}}));
  std::string many;
  for (int i = 0; i < 5; ++i) many += "config line\n";
  shards_.push_back(make_shard(dir_.path(), "many", {{"many.txt", many}}));
  struct Case {
    std::string query;
    SearchOptions options;
    bool cut;
  };
  SearchOptions shard_limit, total_limit, file_limit, no_time;
  shard_limit.shard_max_match_count = 1;
  total_limit.total_max_match_count = 1;
  file_limit.shard_max_match_count = 4;  // the one file of "many" holds five
  no_time.max_wall_time = std::chrono::nanoseconds(0);
  const std::vector<Case> cases = {
      {"config", {}, false},
      {"r:other config", {}, false},
      {"r:many config", file_limit, true},
      {"r:app config", shard_limit, true},
      {"config", total_limit, true},
      {"config", no_time, true},
  };
  for (const Case& c : cases) {
    SearchResult r = run(c.query, c.options);
    EXPECT_EQ(r.stats.files_skipped > 0 || r.stats.shards_skipped > 0, c.cut)
        << c.query << ": " << r.stats.files_skipped << " files, " << r.stats.shards_skipped << " shards skipped";
  }
  EXPECT_EQ(run("r:many config", file_limit).stats.match_count, 4);
}

TEST_F(Engine, TheWallTimeEndsTheSearchAtEveryStage) {
  // Many distinct expressions (more than a query parsed from text may hold):
  // compiling them alone outlasts the budget.
  QueryNode q{QueryNode::Kind::And};
  for (int i = 0; i < 20000; ++i) q.children.push_back(parse_query("a" + std::to_string(i) + ".b"));
  SearchOptions o;
  o.max_wall_time = std::chrono::milliseconds(50);
  SearchResult r = search(shards_, q, o);
  EXPECT_TRUE(r.stats.limit_hit);
  EXPECT_TRUE(r.files.empty());

  // Past the budget before any file is read: nothing is found, and the search
  // still answers rather than failing.
  o.max_wall_time = std::chrono::nanoseconds(0);
  r = search(shards_, parse_query("config or parse"), o);
  EXPECT_TRUE(r.stats.limit_hit);
  EXPECT_TRUE(r.files.empty());

  // Within it, the same search finds its files.
  o = {};
  r = search(shards_, parse_query("config or parse"), o);
  EXPECT_FALSE(r.stats.limit_hit);
  EXPECT_EQ(matching_paths(r), (std::set<std::string>{"README.md", "src/config.c"}));
}

TEST_F(Engine, FileLanguageAndRepositoryFilters) {
  shards_.push_back(make_shard(dir_.path(), "other", {{"lib/config.py", "config = 1\n"}}));
  EXPECT_EQ(matching_paths(run("config")), (std::set<std::string>{"README.md", "src/config.c", "lib/config.py"}));
  EXPECT_EQ(matching_paths(run("r:other config")), std::set<std::string>{"lib/config.py"});
  EXPECT_EQ(matching_paths(run("-r:other config")), (std::set<std::string>{"README.md", "src/config.c"}));
  EXPECT_EQ(matching_paths(run("lang:c config")), std::set<std::string>{"src/config.c"});
  EXPECT_EQ(matching_paths(run("lang:PYTHON")), (std::set<std::string>{"src/util.py", "lib/config.py"}));
  EXPECT_EQ(matching_paths(run("f:src/ -lang:go -f:\\.c$")), std::set<std::string>{"src/util.py"});
  EXPECT_EQ(matching_paths(run("f:\\.md$ or lang:go")), (std::set<std::string>{"README.md", "src/x.go"}));
  EXPECT_TRUE(run("r:nothing-here").files.empty());
  // A file match without content terms is a file without lines.
  SearchResult r = run("f:tiny");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_TRUE(r.files[0].lines.empty());
  EXPECT_EQ(r.stats.match_count, 1);
}

TEST_F(Engine, ShardKeepsItsMetadataAndSkippedFiles) {
  const Shard& s = *shards_[0];
  EXPECT_EQ(s.meta().repository, "app");
  EXPECT_EQ(s.files().size(), CORPUS.size());
  EXPECT_EQ(s.files()[1].path, "src/config.c");
  EXPECT_EQ(s.content(1), CORPUS[1].content);
  EXPECT_EQ(s.skipped(), (std::vector<SkippedFile>{{"huge.bin", "0123", "too large"}}));
  EXPECT_EQ(s.postings(trigram_at("zzz")), std::vector<DocId>{});
  EXPECT_EQ(s.postings(trigram_at("CON")), (std::vector<DocId>{0, 1}));
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's anonymous resident memory (heap and stacks), in bytes.
std::int64_t anonymous_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8)) * 1024;
  return -1;
}

// The bounds a search is asked for by the system's own client.
SearchOptions client_options(std::chrono::milliseconds wall) {
  SearchOptions o;
  o.max_match_display = 200;
  o.shard_max_match_count = 1000;
  o.total_max_match_count = 10000;
  o.max_wall_time = wall;
  return o;
}

// A search may spend about as many CPU-seconds as its wall budget, whatever
// the number of shards: one thread a shard used to search each to the wall
// time, so a search over many shards burned that many times its budget.
TEST(ZoektSearchCost, CpuTimeStaysNearTheWallBudget) {
  TempDir dir("vorlan-zoekt-cpu-");
  std::string text;
  while (text.size() < 100'000) text += "abc abc abc\n";
  std::vector<std::shared_ptr<const Shard>> shards;
  const unsigned shard_count = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned s = 0; s < shard_count; ++s) {
    std::vector<Doc> docs;
    for (int f = 0; f < 20; ++f) docs.push_back({"f" + std::to_string(f) + ".txt", text});
    shards.push_back(make_shard(dir.path(), "repo" + std::to_string(s), docs));
  }
  // Expressions no index narrows and no file holds: each is run over every
  // file, far more work than the budget allows.
  std::string q;
  for (char from = 'd'; from <= 'y'; ++from)
    for (char digit = '0'; digit <= '9'; ++digit)
      q += std::string(q.empty() ? "" : " or ") + "[" + from + "-z]" + digit;
  const QueryNode query = parse_query(q);
  const auto budget = std::chrono::milliseconds(300);
  const double before = process_cpu_seconds();
  const SearchResult r = search(shards, query, client_options(budget));
  const double used = process_cpu_seconds() - before;
  EXPECT_TRUE(r.stats.limit_hit) << "the search ends at its budget";
  EXPECT_TRUE(r.files.empty());
  EXPECT_LT(used, 2 * std::chrono::duration<double>(budget).count()) << "CPU-seconds over " << shard_count << " shards";
}

// One shard of 4 JSON files of 25,000 lines, and a query of 400 groups of
// terms found on many of its lines: a search that holds megabytes.
std::shared_ptr<const Shard> bulk_shard(const fs::path& dir) {
  std::vector<Doc> docs;
  std::uint32_t seed = 1;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below + 1;
  };
  for (int f = 0; f < 4; ++f) {
    std::string data = "[\n";
    for (int i = 0; i < 25000; ++i)
      data += "  {\"id\": " + std::to_string(next(99999)) + ", \"default\": \"import " + std::to_string(next(999)) +
              "\", \"v\": [" + std::to_string(next(400)) + ", " + std::to_string(next(400)) + "]},\n";
    docs.push_back({"data" + std::to_string(f) + ".json", data + "]\n"});
  }
  return make_shard(dir, "bulk", docs);
}

QueryNode costly_query() {
  std::string q;
  for (int i = 1; i <= 400; ++i) q += "(def or import or " + std::to_string(i) + ") ";
  return parse_query(q);
}

// The memory a search used is given back when it ends: a service answering
// one large search after another kept the pages of the largest.
TEST(ZoektSearchCost, MemoryIsGivenBackAfterASearch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back from reuse";
#endif
  TempDir dir("vorlan-zoekt-memory-");
  const std::vector<std::shared_ptr<const Shard>> shards = {bulk_shard(dir.path())};
  const QueryNode query = costly_query();
  const std::int64_t before = anonymous_rss();
  for (int round = 0; round < 3; ++round) {
    const SearchResult r = search(shards, query, client_options(std::chrono::seconds(60)));
    ASSERT_FALSE(r.files.empty());
  }
  const std::int64_t kept = anonymous_rss() - before;
  EXPECT_LT(kept, 8 << 20) << "bytes still resident after three searches";
}

// Giving memory back costs the next search a fault for every page it touches
// again; after every search it made each several times as dear. Searches
// that reuse the memory kept keep it, and a costly one still gives its own
// back, also when it overlaps others.
TEST(ZoektSearchCost, OnlyMemoryBeyondWhatSearchesReuseIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back from reuse";
#endif
  TempDir dir("vorlan-zoekt-reuse-");
  const std::vector<std::shared_ptr<const Shard>> bulk = {bulk_shard(dir.path())};
  const std::vector<std::shared_ptr<const Shard>> small = {make_shard(dir.path(), "app", CORPUS, 1)};
  const std::int64_t before = anonymous_rss();
  const std::int64_t trims = memory_given_back_count();
  for (int round = 0; round < 50; ++round)
    for (const char* q : {"config", "parse.*config", "(def or foo_bar) -f:README", "lang:python"})
      ASSERT_FALSE(search(small, parse_query(q), client_options(std::chrono::seconds(60))).files.empty()) << q;
  EXPECT_EQ(memory_given_back_count(), trims) << "cheap searches gave memory back";

  // Cheap searches on other threads while costly ones run: the memory is
  // given back when the last of them ends.
  std::atomic<bool> costly_done{false};
  std::thread cheap([&] {
    while (!costly_done) search(small, parse_query("config"), client_options(std::chrono::seconds(60)));
  });
  for (int round = 0; round < 2; ++round)
    ASSERT_FALSE(search(bulk, costly_query(), client_options(std::chrono::seconds(60))).files.empty());
  costly_done = true;
  cheap.join();
  EXPECT_GT(memory_given_back_count(), trims);
  EXPECT_LT(anonymous_rss() - before, 8 << 20) << "bytes still resident after the costly searches";
}

// Every line of `r`: its text is the file's bytes between its offsets, and
// each fragment's text, found by its offset in the line, is the match's.
void expect_lines_agree(const SearchResult& r, const std::vector<Doc>& docs, std::string_view match) {
  for (const FileMatch& f : r.files) {
    const auto doc = std::find_if(docs.begin(), docs.end(), [&](const Doc& d) { return d.path == f.file_name; });
    ASSERT_NE(doc, docs.end());
    for (const LineMatch& lm : f.lines) {
      EXPECT_EQ(lm.line, doc->content.substr(lm.line_start, lm.line_end - lm.line_start)) << lm.line_number;
      EXPECT_TRUE(is_valid_utf8(lm.line) && is_valid_utf8(lm.before) && is_valid_utf8(lm.after)) << lm.line_number;
      for (const LineFragment& fr : lm.fragments) {
        EXPECT_EQ(fr.offset - lm.line_start, fr.line_offset);
        EXPECT_EQ(lm.line.substr(fr.line_offset, fr.match_length), match) << lm.line_number;
      }
    }
  }
}

// A line longer than a code viewer shows (minified code, data on one line)
// is cut around its first match; its context lines to their start. Without
// the cut, one 2 MB line matched in 50 files made an answer of 133 MB.
TEST(ZoektAnswerSize, LongLinesAreCutAroundTheirFirstMatch) {
  TempDir dir("vorlan-zoekt-long-");
  const std::size_t limit = 64 << 10;
  const std::string minified = std::string(100'000, 'a') + "needle" + std::string(30'000, 'b') + "needle" +
                               std::string(200'000, 'c') + "needle" + std::string(10, 'd');
  std::string wide = "w";  // then two-byte characters, the match in the middle
  while (wide.size() < 150'000) wide += "\xc3\xa9";
  wide += "x needle ";
  while (wide.size() < 300'001) wide += "\xc3\xa9";
  const std::vector<Doc> docs = {
      {"min.js", "short needle\n" + minified + "\n" + wide + "\nlast\n"},
      {"edge.txt", "needle" + std::string(limit, 'e') + "\n"},  // the match at the start of a line just too long
      {"plain.c", "int needle;\nint other;\n/* needle */\n"},
  };
  const std::vector<std::shared_ptr<const Shard>> shards = {make_shard(dir.path(), "app", docs)};
  SearchOptions o;
  o.num_context_lines = 1;
  const SearchResult r = search(shards, parse_query("needle"), o);
  EXPECT_TRUE(r.stats.line_cut);
  EXPECT_EQ(r.stats.match_count, 6);
  expect_lines_agree(r, docs, "needle");
  std::map<std::string, const LineMatch*> by_place;
  for (const FileMatch& f : r.files)
    for (const LineMatch& lm : f.lines) by_place[f.file_name + ":" + std::to_string(lm.line_number)] = &lm;
  ASSERT_EQ(by_place.size(), 6u);

  const LineMatch& cut = *by_place.at("min.js:2");
  EXPECT_EQ(cut.line.size(), limit);
  EXPECT_EQ(cut.line_start, 13 + 100'000 - 1024) << "a little before the first match";
  ASSERT_EQ(cut.fragments.size(), 2u) << "the matches inside the window";
  EXPECT_EQ(cut.fragments[0].line_offset, 1024);
  EXPECT_EQ(cut.before, "short needle");
  EXPECT_EQ(cut.after.size(), limit - 1) << "a context line from its start, whole characters";
  const LineMatch& wide_cut = *by_place.at("min.js:3");
  EXPECT_LE(wide_cut.line.size(), limit);
  EXPECT_GE(wide_cut.line.size(), limit - 1);
  EXPECT_EQ(wide_cut.fragments.size(), 1u);
  EXPECT_EQ(by_place.at("edge.txt:1")->line_start, 0);
  EXPECT_EQ(by_place.at("edge.txt:1")->line.size(), limit);

  // Lines of ordinary length are answered whole, and nothing says cut.
  const SearchResult plain = search(shards, parse_query("f:plain needle"), o);
  EXPECT_FALSE(plain.stats.line_cut);
  ASSERT_EQ(plain.files.size(), 1u);
  ASSERT_EQ(plain.files[0].lines.size(), 2u);
  EXPECT_EQ(plain.files[0].lines[0].line, "int needle;");
  EXPECT_EQ(plain.files[0].lines[0].after, "int other;");
}

// Past its size an answer leaves out the lines and files that follow, as the
// display limits do; the counts stay those of everything found.
TEST(ZoektAnswerSize, AnAnswerStopsAddingLinesAtItsSize) {
  TempDir dir("vorlan-zoekt-answer-");
  std::vector<Doc> docs;
  for (int i = 0; i < 300; ++i)
    docs.push_back({"f" + std::to_string(1000 + i) + ".txt", "needle " + std::string(60'000, 'x') + "\nneedle\n"});
  const std::vector<std::shared_ptr<const Shard>> shards = {make_shard(dir.path(), "app", docs)};
  SearchOptions o;
  o.max_doc_display = 0;
  const SearchResult r = search(shards, parse_query("needle"), o);
  EXPECT_TRUE(r.stats.answer_cut);
  EXPECT_FALSE(r.stats.line_cut);
  EXPECT_EQ(r.stats.file_count, 300);
  EXPECT_EQ(r.stats.match_count, 600);
  std::size_t text = 0;
  for (const FileMatch& f : r.files)
    for (const LineMatch& lm : f.lines) text += lm.line.size();
  EXPECT_LE(text / 3 * 4, 16u << 20) << "bytes of line text, in base64";
  EXPECT_GE(text / 3 * 4, 15u << 20) << "the answer is filled";
  EXPECT_LT(r.files.size(), 300u);
  for (const FileMatch& f : r.files) EXPECT_EQ(f.lines.size(), &f == &r.files.back() ? f.lines.size() : 2u);
  EXPECT_GE(r.files.back().lines.size(), 1u) << "a file is given with the lines of it that fit";
  expect_lines_agree(r, docs, "needle");

  o.max_doc_display = 200;  // within it
  const SearchResult fits = search(shards, parse_query("needle"), o);
  EXPECT_FALSE(fits.stats.answer_cut);
  EXPECT_EQ(fits.files.size(), 200u);
}

TEST(ZoektShard, RefusesFilesThatAreNotItsShards) {
  TempDir dir("vorlan-zoekt-shard-");
  vorlan::testing::put_file(dir.path() / "junk.zoekt", "not a database at all, just text that is long enough to be read");
  EXPECT_THROW(Shard::open(dir.path() / "junk.zoekt"), ShardError);
  {
    sqlite::Connection db(dir.path() / "other.zoekt");
    db.exec("CREATE TABLE shard_meta(key TEXT, value TEXT); INSERT INTO shard_meta VALUES ('format', 'x');");
  }
  EXPECT_THROW(Shard::open(dir.path() / "other.zoekt"), ShardError);
  EXPECT_THROW(Shard::open(dir.path() / "missing.zoekt"), ShardError);
}

TEST(ZoektShard, PostingListsRoundTrip) {
  std::vector<DocId> ids = {0, 1, 2, 127, 128, 300, 16384, 2097151, 2097152, 4000000000u};
  std::string bytes;
  DocId last = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    append_varint(bytes, i == 0 ? ids[i] : ids[i] - last);
    last = ids[i];
  }
  EXPECT_EQ(decode_postings(bytes), ids);
  EXPECT_EQ(intersect({1, 3, 5}, {3, 4, 5}), (std::vector<DocId>{3, 5}));
  EXPECT_EQ(unite({1, 3}, {2, 3}), (std::vector<DocId>{1, 2, 3}));
  EXPECT_EQ(complement({1, 3}, 5), (std::vector<DocId>{0, 2, 4}));
}

TEST(ZoektLanguage, NamesAndAliases) {
  EXPECT_EQ(language_of("a/b/main.go"), "Go");
  EXPECT_EQ(language_of("x.hpp"), "C++");
  EXPECT_EQ(language_of("Makefile"), "Makefile");
  EXPECT_EQ(language_of("arch/x86/entry.S"), "Unix Assembly");
  EXPECT_EQ(language_of(".bashrc"), "");
  EXPECT_EQ(language_of("LICENSE"), "");
  EXPECT_TRUE(language_matches("cpp", "C++"));
  EXPECT_TRUE(language_matches("Go", "Go"));
  EXPECT_TRUE(language_matches("sh", "Shell"));
  EXPECT_FALSE(language_matches("c", "C++"));
  EXPECT_FALSE(language_matches("", ""));
}

}  // namespace
