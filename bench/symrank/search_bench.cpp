// search_symbols latency on a snapshot with 100,000 global symbols, each with a
// definition range.
//
//   bench_symrank --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// "Warm" searches hit the cached lowercase name map (the steady state of a
// long-running process); "ColdNameMap" clears the cache first, so it includes
// one name-map build over all symbols.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "symrank/search_tables.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/symrank/symrank.hpp"
#include "vorlan/symrank/internal.hpp"

namespace {

// Method names are one verb plus one noun, so the two lists of 20 give 400 distinct names; the
// modulus 20 and the loop bound 20 in build_snapshot must follow their lengths.
const char* VERBS[] = {"get", "set", "parse", "load", "build", "make", "read", "write", "find", "update",
                        "create", "remove", "render", "handle", "compute", "resolve", "format", "validate",
                        "index", "search"};
const char* NOUNS[] = {"File", "Config", "Symbol", "Index", "Node", "Tree", "Token", "Range", "Document", "Query",
                        "Cache", "Buffer", "Stream", "Parser", "Loader", "Writer", "Reader", "Request", "Response",
                        "Session"};
// The bound is tested before each class, not each symbol, so a value that is not a multiple of 5
// would be overshot by up to 4.
constexpr int SYMBOLS = 100'000;

// Set by build_snapshot and deleted by main; the benchmarks read g_conn without a null check.
vorlan::TempDir* g_dir;
vorlan::sqlite::Connection* g_conn;

void build_snapshot() {
  g_dir = new vorlan::TempDir("bench-symrank");
  std::filesystem::path db = g_dir->path() / "snapshot.db";
  {
    // The inner scope closes the writing connection before the file is reopened as immutable, a
    // mode in which SQLite takes no locks and does not look for changes.
    vorlan::sqlite::Connection c(db);
    // Without a journal or syncs a crash can corrupt the file, which is acceptable for a database
    // rebuilt on every run.
    c.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    c.exec(vorlan::symrank::testing::SEARCH_TABLES_SQL);
    c.exec(
        "CREATE INDEX idx_defn_enclosing_ranges_symbol_id ON defn_enclosing_ranges(symbol_id);"
        "CREATE INDEX idx_global_symbols_symbol ON global_symbols(symbol);");
    vorlan::sqlite::Transaction tx(c);
    auto doc = c.prepare("INSERT INTO documents (id, relative_path) VALUES (?, ?)");
    for (int d = 0; d < 1000; ++d) {
      doc.reset();
      doc.bind_all(d + 1, "src/mod" + std::to_string(d) + "/file.ts").run();
    }
    auto sym = c.prepare("INSERT INTO global_symbols (id, symbol, display_name) VALUES (?, ?, ?)");
    auto def = c.prepare(
        "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, end_char)"
        " VALUES (?, ?, ?, 0, ?, 0)");
    // Each module holds a class per noun with four verb+noun methods: 1000
    // modules x 20 classes x (1 + 4 methods) = 100,000 symbols.
    int id = 0;
    for (int m = 0; m < 1000 && id < SYMBOLS; ++m) {
      std::string prefix = "scip-typescript npm app 1.0.0 src/`mod" + std::to_string(m) + "`/";
      for (int n = 0; n < 20 && id < SYMBOLS; ++n) {
        // Every seventh module keeps the bare noun and the others add m % 50: module 7 has File,
        // while modules 8 and 58 both have File8. Display names therefore repeat, but the module
        // prefix keeps the symbol strings distinct.
        std::string cls = std::string(NOUNS[n]) + (m % 7 == 0 ? "" : std::to_string(m % 50));
        std::vector<std::pair<std::string, std::string>> items = {{prefix + cls + "#", cls}};
        for (int k = 0; k < 4; ++k) {
          // Each module takes four consecutive verbs: module 7 starts at 21 % 20 = 1 and gets set,
          // parse, load and build. Over 1000 modules each name, such as parseFile, occurs 200
          // times.
          std::string method = std::string(VERBS[(m * 3 + k) % 20]) + NOUNS[n];
          items.emplace_back(prefix + cls + "#" + method + "().", method);
        }
        for (const auto& [symbol, display] : items) {
          ++id;
          sym.reset();
          sym.bind_all(id, symbol, display).run();
          def.reset();
          def.bind_all(m + 1, id, id % 500, id % 500 + 10).run();
        }
      }
    }
    tx.commit();
  }
  g_conn = new vorlan::sqlite::Connection(db, vorlan::sqlite::OpenMode::ReadOnlyImmutable);
}

const char* QUERIES[] = {"how does the parser load the config file", "parseFile", "File.parseFile",
                          "render tree node cache", "where is the session token validated"};

void BM_SearchWarm(benchmark::State& state) {
  const char* q = QUERIES[state.range(0)];
  vorlan::symrank::search_symbols(*g_conn, q);  // fill the name-map cache
  std::size_t hits = 0;
  for (auto _ : state) hits += vorlan::symrank::search_symbols(*g_conn, q).size();
  state.SetLabel(q);
  // The sum over the timed iterations becomes the average number of results per search.
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_SearchColdNameMap(benchmark::State& state) {
  for (auto _ : state) {
    // Clearing inside the timed loop makes each iteration rebuild the map; one clear beforehand
    // would leave only the first search cold.
    vorlan::symrank::detail::clear_cache();
    benchmark::DoNotOptimize(vorlan::symrank::search_symbols(*g_conn, QUERIES[0]).size());
  }
}

}  // namespace

// DenseRange includes both ends, so 0 to 4 covers the five queries; a new query needs a higher
// bound.
BENCHMARK(BM_SearchWarm)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchColdNameMap)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Must precede the benchmarks, which need g_conn; the build stays outside their timings.
  build_snapshot();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The connection goes before the directory that holds its database file.
  delete g_conn;
  delete g_dir;
  return 0;
}
