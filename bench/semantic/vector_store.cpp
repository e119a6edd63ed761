// Search latency and size on disk of the vector store.
//
//   bench_vector_store [ROWS [DIM [QUERIES]]]   (defaults 100000 1024 50)
//
// Writes one table of ROWS random unit vectors (rows carry a chunk-sized text
// of about 1,500 characters), then times QUERIES searches for the 30 nearest
// rows, each from a fresh store as hybrid search makes one per call, and
// prints the write time, the median and 90th-percentile search latency and the
// table's bytes on disk per 1,000 rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "vorlan/common/fs.hpp"
#include "vorlan/semantic/semantic.hpp"

using namespace vorlan;
using Clock = std::chrono::steady_clock;

static semantic::Vector unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d;
  semantic::Vector v(dim);
  double n = 0;
  for (float& x : v) {
    x = d(rng);
    n += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t dim = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 50;
  vorlan::TempDir tmp("vorlan-bench-store-");
  std::mt19937 rng(7);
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
    r.vector = unit(rng, dim);
    r.model_name = "BAAI/bge-m3";
    r.model_revision = "5617a9f61b028005a4858fdac845db406aefb181";
    r.content_format = 2;
    table.push_back(std::move(r));
  }
  auto t0 = Clock::now();
  semantic::SemanticStore(tmp.path()).overwrite("bench", table);
  const double write_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path() / "bench.lance"))
    if (e.is_regular_file()) bytes += e.file_size();

  std::vector<double> ms;
  for (int q = 0; q < queries + 3; ++q) {
    const semantic::Vector query = unit(rng, dim);
    auto s = Clock::now();
    semantic::SemanticStore store(tmp.path());
    const auto hits = store.search("bench", query, semantic::VECTOR_TOP_K);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
    if (hits.size() != std::min<std::size_t>(rows, semantic::VECTOR_TOP_K)) return 1;
    if (q >= 3) ms.push_back(took);  // the first searches warm the page cache
  }
  std::sort(ms.begin(), ms.end());
  std::printf("rows=%zu dim=%zu write=%.2fs search_median=%.2fms search_p90=%.2fms bytes_per_1000_rows=%.0f\n", rows,
              dim, write_s, ms[ms.size() / 2], ms[ms.size() * 9 / 10], double(bytes) * 1000.0 / double(rows));
  return 0;
}
