// Decode throughput over a real SCIP index.
//
//   bench/occdecode/make_scip_index.sh /tmp/scipbench      # runs scip-typescript
//   bench_occdecode --scip-index=/tmp/scipbench/index.scip
//
// Every document's occurrences are cut into chunks the way the converter stores
// them (about 200 occurrences, never splitting a start line), each chunk
// serialized as a Document and compressed into one zstd frame; the benchmark
// decodes all of them. items_per_second is occurrences per second.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scip.pb.h"
#include "vorlan/occdecode/occdecode.hpp"

namespace {

// Reads a SCIP index into the global corpus in two forms, one compressed blob per chunk and one
// per whole document, and times decoding either form. main takes its own flag out of the
// arguments, fills the corpus through load, and only then registers and runs the benchmarks, which
// read it as shared state and never change it. Both forms hold the same occurrences, so a single
// count serves for both throughput figures, while the compressed size covers the chunks alone.
struct Corpus {
  std::vector<std::string> chunk_blobs;     // converter-sized chunks
  std::vector<std::string> document_blobs;  // one frame per whole document
  std::size_t occurrences = 0;
  std::size_t compressed_bytes = 0;
};

Corpus g_corpus;

std::string compress(const std::string& raw) {
  // The bound is the worst case for this input size, so the call can't run out of room; the string
  // is cut to the real frame length afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

int start_line(const scip::Occurrence& occ) {
  vorlan::occdecode::PackedRange r = vorlan::occdecode::occurrence_range(occ);
  // An occurrence without a range gets -1, so neighbours without one count as sharing a line and
  // stay together.
  return r.empty() ? -1 : r[0];
}

void load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  scip::Index index;
  // An empty byte string parses as a valid empty message, so the emptiness test is what rejects a
  // missing file.
  if (bytes.empty() || !index.ParseFromString(bytes)) throw std::runtime_error("cannot read SCIP index " + path);
  for (const scip::Document& doc : index.documents()) {
    scip::Document whole;
    *whole.mutable_occurrences() = doc.occurrences();
    g_corpus.document_blobs.push_back(compress(whole.SerializeAsString()));
    g_corpus.occurrences += doc.occurrences_size();
    int i = 0, n = doc.occurrences_size();
    while (i < n) {
      scip::Document chunk;
      int j = i;
      while (j < n && (j - i < 200 || start_line(doc.occurrences(j)) == start_line(doc.occurrences(j - 1))))
        *chunk.add_occurrences() = doc.occurrences(j++);
      g_corpus.chunk_blobs.push_back(compress(chunk.SerializeAsString()));
      g_corpus.compressed_bytes += g_corpus.chunk_blobs.back().size();
      i = j;
    }
  }
}

void decode_all(benchmark::State& state, const std::vector<std::string>& blobs) {
  std::size_t definitions = 0;
  for (auto _ : state) {
    for (const std::string& b : blobs) {
      auto occs = vorlan::occdecode::decode_occurrences(b);
      // Summing a property of each occurrence, and handing the sum to DoNotOptimize below, keeps
      // the compiler from dropping the reads.
      for (const auto& o : occs) definitions += o.is_definition();
      benchmark::DoNotOptimize(occs.data());
    }
  }
  benchmark::DoNotOptimize(definitions);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_corpus.occurrences));
  state.counters["blobs"] = static_cast<double>(blobs.size());
  state.counters["occurrences"] = static_cast<double>(g_corpus.occurrences);
}

void BM_DecodeChunks(benchmark::State& state) { decode_all(state, g_corpus.chunk_blobs); }
void BM_DecodeWholeDocuments(benchmark::State& state) { decode_all(state, g_corpus.document_blobs); }

}  // namespace

int main(int argc, char** argv) {
  std::string index_path;
  std::vector<char*> rest;
  // Starts at 0 because the benchmark library expects the program name first in the list it is
  // given.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scip-index=", 13) == 0)
      index_path = argv[i] + 13;
    else
      rest.push_back(argv[i]);
  }
  if (index_path.empty()) {
    std::fprintf(stderr, "usage: %s --scip-index=PATH [benchmark flags]\n"
                         "  (make one with bench/occdecode/make_scip_index.sh OUT_DIR)\n", argv[0]);
    return 2;
  }
  load(index_path);
  std::fprintf(stderr, "%zu occurrences in %zu chunk blobs (%zu compressed bytes), %zu documents\n",
               g_corpus.occurrences, g_corpus.chunk_blobs.size(), g_corpus.compressed_bytes,
               g_corpus.document_blobs.size());
  benchmark::RegisterBenchmark("DecodeChunks", BM_DecodeChunks)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DecodeWholeDocuments", BM_DecodeWholeDocuments)->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
