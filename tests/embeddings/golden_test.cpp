// Agreement with an independent engine: golden.json holds token ids and
// vectors of the tiny models computed by ONNX Runtime from graphs exported
// with python3-onnx (reference/make_golden.py made it).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/embeddings/encoder/model.hpp"

namespace fs = std::filesystem;

namespace vorlan::embeddings {
namespace {

using vorlan::testing::TinyModelShape;

// Each model runs twice: first through the encoder directly, where token ids can be compared, then
// through EmbeddingModel, where the vectors are. If the ids agree and the vectors do not, the
// difference lies after tokenizing.
TEST(Golden, TinyModelsAgreeWithOnnxRuntimeOnTokensAndVectors) {
  const auto golden = nlohmann::json::parse(read_file(fs::path(VORLAN_SOURCE_DIR) / "tests/embeddings/golden.json"));
  const auto texts = golden.at("texts").get<std::vector<std::string>>();
  TempDir dir("vorlan-golden-");
  ASSERT_EQ(golden.at("models").size(), 4u);
  for (const auto& g : golden.at("models")) {
    const std::string name = g.at("name");
    SCOPED_TRACE(name);
    const fs::path folder = dir.path() / name;
    TinyModelShape shape{.arch = g.at("arch") == "bert" ? TinyModelShape::Arch::Bert : TinyModelShape::Arch::XlmRoberta,
                       .pooling = g.at("pooling") == "mean" ? TinyModelShape::Pooling::Mean : TinyModelShape::Pooling::Cls,
                       .dtype = g.at("dtype")};
    // The five numbers are read by position, so their order must match the order written to
    // golden.json. A model without "sizes" keeps the defaults of TinyModelShape.
    if (g.contains("sizes")) {  // hidden, layers, heads, intermediate, positions
      const auto n = g.at("sizes").get<std::vector<std::size_t>>();
      shape.hidden = n[0];
      shape.layers = n[1];
      shape.heads = n[2];
      shape.intermediate = n[3];
      shape.max_positions = n[4];
    }
    vorlan::testing::write_tiny_model(folder, shape);

    encoder::ModelFolder mf(folder.string(), std::nullopt, encoder::hub_settings_from_env());
    auto enc = encoder::Encoder::load(mf, MAX_SEQ_LENGTH);
    const auto ids = g.at("ids").get<std::vector<std::vector<std::int32_t>>>();
    const auto counts = g.at("token_counts").get<std::vector<std::size_t>>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::vector<std::int32_t> mine = enc->tokenize(texts[i]);
      // The full count is compared before any cut, because tokenize() returns the ids of an
      // over-long text untruncated.
      EXPECT_EQ(mine.size(), counts[i]) << i;
      // The golden ids are already truncated. Cutting alone would leave an ordinary token at the
      // end, so the last place gets the closing id from the golden list.
      if (mine.size() > MAX_SEQ_LENGTH) {
        mine.resize(MAX_SEQ_LENGTH);
        mine.back() = ids[i].back();
      }
      EXPECT_EQ(mine, ids[i]) << i;
    }

    // Empty prefixes make the model embed the very texts whose ids were compared above.
    EmbeddingModel model({.model_name = folder.string(), .query_prefix = "", .doc_prefix = ""});
    const std::vector<Vector> vectors = model.embed_texts(texts);
    const auto expected = g.at("vectors").get<std::vector<std::vector<float>>>();
    ASSERT_EQ(vectors.size(), expected.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_EQ(vectors[i].size(), expected[i].size());
      // The largest difference over all components is kept, so one bad component fails the text
      // however close the others are.
      double worst = 0;
      for (std::size_t c = 0; c < vectors[i].size(); ++c) {
        worst = std::max(worst, std::abs(double(vectors[i][c]) - expected[i][c]));
      }
      EXPECT_LT(worst, 1e-4) << "text " << i;
    }
    // Exactly one golden text is over the limit, so the truncating branch above runs for each
    // model.
    EXPECT_EQ(model.count_oversized(texts), 1u);
  }
}

}  // namespace
}  // namespace vorlan::embeddings
