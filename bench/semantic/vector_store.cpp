// Search latency and size on disk of the vector store.
//
//   bench_vector_store [ROWS [DIM [QUERIES [DIR]]]]   (defaults 100000 1024 50)
//
// Writes one table of ROWS random unit vectors (rows carry a chunk-sized text
// of about 1,500 characters), then times QUERIES searches for the 30 nearest
// rows, each from a fresh store as hybrid search makes one per call, and
// prints the write time, the first search's latency, the median and
// 90th-percentile latency of the later ones, the table's bytes on disk per
// 1,000 rows, the process's peak resident memory and a digest of the hits
// (equal digests: equal results). With DIR the table is kept there, and a
// table already there is searched without writing it again, so that two
// builds can be timed on one table and the peak is the search's alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/resource.h>

#include "vorlan/common/fs.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/semantic/store.hpp"
#include "random_unit.hpp"

using namespace vorlan;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 50;
  vorlan::TempDir scratch("vorlan-bench-store-");
  const std::filesystem::path dir = argc > 4 ? std::filesystem::path(argv[4]) : scratch.path();
  std::mt19937 rng(7);
  double write_s = 0;
  if (!std::filesystem::exists(dir / "bench.lance")) {
    std::vector<semantic::Row> table;
    table.reserve(rows);
    const std::string body(1500, 'x');
    for (std::size_t i = 0; i < rows; ++i) {
      semantic::Row r;
      r.chunk_id = std::to_string(i);
      r.content_hash = std::string(64, 'a');
      r.file_hash = std::string(64, 'b');
      r.file_path = "src/module" + std::to_string(i / 20) + "/file" + std::to_string(i % 20) + ".py";
      r.start_line = 1;
      r.end_line = 40;
      r.language = "python";
      r.content = "# file: " + r.file_path + "\n\n" + body;
      r.vector = bench::random_unit(rng, dim);
      r.model_name = "BAAI/bge-m3";
      r.model_revision = "5617a9f61b028005a4858fdac845db406aefb181";
      r.content_format = 2;
      table.push_back(std::move(r));
    }
    auto t0 = Clock::now();
    semantic::SemanticStore(dir).overwrite("bench", table);
    write_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "bench.lance"))
    if (e.is_regular_file()) bytes += e.file_size();

  std::vector<double> ms;
  double first_ms = 0;
  std::uint64_t hits_digest = 14695981039346656037ull;  // FNV-1a over the hits' chunk ids, in order
  std::mt19937 query_rng(11);
  for (int q = 0; q < queries + 3; ++q) {
    const semantic::Vector query = bench::random_unit(query_rng, dim);
    auto s = Clock::now();
    semantic::SemanticStore store(dir);
    const auto hits = store.search("bench", query, semantic::VECTOR_TOP_K);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
    if (hits.size() != std::min<std::size_t>(rows, semantic::VECTOR_TOP_K)) return 1;
    for (const semantic::Row& r : hits)
      for (char c : r.chunk_id + ",") hits_digest = (hits_digest ^ std::uint8_t(c)) * 1099511628211ull;
    if (q == 0) first_ms = took;
    if (q >= 3) ms.push_back(took);  // the first searches warm the page cache
  }
  std::sort(ms.begin(), ms.end());
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "rows=%zu dim=%zu write=%.2fs first_search=%.2fms search_median=%.2fms search_p90=%.2fms "
      "bytes_per_1000_rows=%.0f peak_rss=%.0fMB hits=%016llx\n",
      rows, dim, write_s, first_ms, ms[ms.size() / 2], ms[ms.size() * 9 / 10], double(bytes) * 1000.0 / double(rows),
      double(usage.ru_maxrss) / 1024.0, static_cast<unsigned long long>(hits_digest));
  return 0;
}
