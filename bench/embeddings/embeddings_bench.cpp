// Encoder throughput on one batch of random token ids.
//
//   VORLAN_BENCH_MODEL=DIR [OPENBLAS_NUM_THREADS=N] [VORLAN_BENCH_ITERATIONS=N] \
//     bench_embeddings [--benchmark_filter=T:512]
//
// DIR is a model folder (run.sh beside this file writes a random one shaped
// like bge-m3). The counter tokens_per_second is the figure to compare with
// ort_bench.js, which runs the same batch through ONNX Runtime; system_share
// is the system's part of the process's CPU time over the timed batches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "vorlan/embeddings/encoder/model.hpp"

namespace {

using vorlan::embeddings::encoder::Encoder;

Encoder& model() {
  static std::unique_ptr<Encoder> enc = [] {
    const char* dir = std::getenv("VORLAN_BENCH_MODEL");
    if (!dir) {
      std::cerr << "set VORLAN_BENCH_MODEL to a model folder\n";
      std::exit(2);
    }
    vorlan::embeddings::encoder::ModelFolder folder(dir, std::nullopt, vorlan::embeddings::encoder::hub_settings_from_env());
    return Encoder::load(folder, 1024);
  }();
  return *enc;
}

// The batch ort_bench.js builds: ids from the same generator, start and end
// tokens around them.
std::vector<std::vector<std::int32_t>> batch(std::size_t n, std::size_t t, std::size_t vocab) {
  std::uint32_t s = 12345;
  std::vector<std::vector<std::int32_t>> out(n);
  for (auto& seq : out) {
    seq.push_back(0);
    for (std::size_t i = 2; i < t; ++i) {
      s = s * 1664525u + 1013904223u;
      seq.push_back(static_cast<std::int32_t>(4 + (s >> 8) % (vocab - 5)));
    }
    seq.push_back(2);
  }
  return out;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void BM_EncodeBatch(benchmark::State& state) {
  Encoder& enc = model();
  const auto ids = batch(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                         enc.shape().vocab);
  enc.encode_ids(ids);  // warm-up: first-touch of the weights and scratch
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode_ids(ids));
  getrusage(RUSAGE_SELF, &after);
  state.counters["tokens_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0) * state.range(1)), benchmark::Counter::kIsRate);
  // The system's share of the CPU time of the timed batches (all threads).
  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double sys = seconds(after.ru_stime) - seconds(before.ru_stime);
  state.counters["system_share"] = user + sys > 0 ? sys / (user + sys) : 0.0;
}
// VORLAN_BENCH_ITERATIONS timed batches each (default 2), after one untimed;
// a single query of 16 tokens, the latency a search waits for, 20 times.
const int registered = [] {
  const char* it = std::getenv("VORLAN_BENCH_ITERATIONS");
  const benchmark::IterationCount n = it ? std::atol(it) : 2;
  benchmark::RegisterBenchmark("BM_EncodeBatch", BM_EncodeBatch)
      ->ArgNames({"batch", "T"})->Args({8, 512})->Args({8, 128})
      ->Unit(benchmark::kSecond)->Iterations(n > 0 ? n : 2)->UseRealTime();
  benchmark::RegisterBenchmark("BM_EncodeQuery", BM_EncodeBatch)
      ->ArgNames({"batch", "T"})->Args({1, 16})
      ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
