// The semantic stage's time split over a real work tree, through the real
// semantic extra.
//
//   bench_semantic_stage REPO [HIDDEN [LAYERS [HEADS [INTERMEDIATE]]]]   (defaults 32 2 2 64)
//   VORLAN_EMBEDDING_MODEL=DIR bench_semantic_stage REPO
//
// The model is a random one of the given shape (1024 24 16 4096 is bge-m3's),
// or the model folder DIR (bench/embeddings/run.sh prepare writes a bge-m3
// shaped one). Texts go to the encoder in the stage's own batches
// (VORLAN_EMBEDDING_BATCH_SIZE, default 8); OPENBLAS_NUM_THREADS sets the
// encoder's threads as for bench_embeddings. Indexes REPO's admitted files
// twice into a scratch data directory (the first run embeds everything, the
// second carries every unchanged file) and prints for each run the files,
// rows, texts embedded and the seconds spent chunking, embedding and writing
// the table; then the tokens the encoder ran (after truncation), its own
// seconds inside the encoder calls, and tokens per second over the encoder
// calls, over the stage's embedding step and over the whole stage, the
// figures to set beside bench_embeddings' tokens_per_second.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/semantic/stage.hpp"

using namespace vorlan;

namespace {

// The loaded model with a count of what passes through it: tokens are counted
// outside the timed call.
class Counting final : public embeddings::LoadedModel {
 public:
  explicit Counting(std::shared_ptr<embeddings::LoadedModel> inner) : inner_(std::move(inner)) {}
  std::vector<embeddings::Vector> encode(const std::vector<std::string>& texts) override {
    const auto counting = std::chrono::steady_clock::now();
    for (std::size_t n : inner_->token_counts(texts)) tokens += std::min(n, embeddings::MAX_SEQ_LENGTH);
    const auto start = std::chrono::steady_clock::now();
    auto out = inner_->encode(texts);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    own_seconds += std::chrono::duration<double>(start - counting).count();
    return out;
  }
  std::vector<std::size_t> token_counts(const std::vector<std::string>& texts) override {
    return inner_->token_counts(texts);
  }
  std::size_t dimension() const override { return inner_->dimension(); }
  std::size_t tokens = 0;
  double seconds = 0;
  double own_seconds = 0;  // the counting, left out of the stage's times below

 private:
  std::shared_ptr<embeddings::LoadedModel> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_semantic_stage REPO [HIDDEN [LAYERS [HEADS [INTERMEDIATE]]]]\n");
    return 2;
  }
  vorlan::TempDir model_dir("vorlan-bench-model-");
  vorlan::TempDir data("vorlan-bench-data-");
  std::string model_name;
  if (const char* dir = std::getenv("VORLAN_EMBEDDING_MODEL"); dir && argc == 2) {
    model_name = dir;
  } else {
    vorlan::testing::TinyModelShape shape;
    if (argc > 2) shape.hidden = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3) shape.layers = std::strtoul(argv[3], nullptr, 10);
    if (argc > 4) shape.heads = std::strtoul(argv[4], nullptr, 10);
    if (argc > 5) shape.intermediate = std::strtoul(argv[5], nullptr, 10);
    vorlan::testing::write_tiny_model(model_dir.path(), shape);
    model_name = model_dir.path().string();
  }
  std::shared_ptr<Counting> counting;
  embeddings::EmbeddingModel model({.model_name = model_name}, [&](const embeddings::LoadRequest& r) {
    counting = std::make_shared<Counting>(embeddings::load_with_semantic_extra(r));
    return counting;
  });
  for (const char* label : {"first", "again"}) {
    const std::size_t tokens_before = counting ? counting->tokens : 0;
    const double seconds_before = counting ? counting->seconds : 0;
    const double own_before = counting ? counting->own_seconds : 0;
    const semantic::SemanticIndexReport r =
        semantic::index_semantic(argv[1], "bench", {.root = data.path(), .model = &model});
    semantic::StageTimes t = r.times;
    t.embedding -= counting ? counting->own_seconds - own_before : 0;
    std::printf("%s: files=%lld rows=%lld embedded=%lld chunking=%.2fs embedding=%.2fs writing=%.2fs\n", label,
                static_cast<long long>(r.files), static_cast<long long>(r.rows), static_cast<long long>(r.embedded),
                t.chunking, t.embedding, t.writing);
    const auto tokens = static_cast<double>(counting->tokens - tokens_before);
    const double inside = counting->seconds - seconds_before;
    if (tokens > 0) {
      std::printf("%s: tokens=%.0f encoder=%.2fs tokens_per_second: encoder=%.1f embedding_step=%.1f stage=%.1f\n",
                  label, tokens, inside, tokens / inside, tokens / t.embedding,
                  tokens / (t.chunking + t.embedding + t.writing));
    }
  }
  return 0;
}
