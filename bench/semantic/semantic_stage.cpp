// The semantic stage's time split over a real work tree, with a tiny model
// through the real semantic extra.
//
//   bench_semantic_stage REPO [HIDDEN [LAYERS]]   (defaults 32 2)
//
// Indexes REPO's admitted files twice into a scratch data directory (the
// first run embeds everything, the second carries every unchanged file) and
// prints for each run the files, rows, texts embedded and the seconds spent
// chunking, embedding and writing the table.
#include <cstdio>
#include <cstdlib>

#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/semantic/stage.hpp"

using namespace vorlan;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_semantic_stage REPO [HIDDEN [LAYERS]]\n");
    return 2;
  }
  vorlan::TempDir model_dir("vorlan-bench-model-");
  vorlan::TempDir data("vorlan-bench-data-");
  vorlan::testing::TinyModelShape shape;
  if (argc > 2) shape.hidden = std::strtoul(argv[2], nullptr, 10);
  if (argc > 3) shape.layers = std::strtoul(argv[3], nullptr, 10);
  vorlan::testing::write_tiny_model(model_dir.path(), shape);
  embeddings::EmbeddingModel model({.model_name = model_dir.path().string(), .batch_size = 32});
  for (const char* label : {"first", "again"}) {
    const semantic::SemanticIndexReport r =
        semantic::index_semantic(argv[1], "bench", {.root = data.path(), .model = &model});
    std::printf("%s: files=%lld rows=%lld embedded=%lld chunking=%.2fs embedding=%.2fs writing=%.2fs\n", label,
                static_cast<long long>(r.files), static_cast<long long>(r.rows), static_cast<long long>(r.embedded),
                r.times.chunking, r.times.embedding, r.times.writing);
  }
  return 0;
}
