// Embedding through the real semantic extra with tiny models in the published
// format: batching, normalisation, prefixes, the over-long count and the
// missing extra.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "embeddings/env_guard.hpp"
#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace fs = std::filesystem;

namespace vorlan::embeddings {
namespace {

using vorlan::testing::EnvGuard;
using vorlan::testing::TinyModelShape;
using vorlan::testing::write_tiny_model;

// Both tiny models are written once and shared by the tests, so a test that changes model files
// must do so in a folder of its own.
class Models : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("vorlan-embed-test-");
    // Names that match no prefix key, so that prefixes come only from the tests.
    write_tiny_model(xlmr(), {.arch = TinyModelShape::Arch::XlmRoberta, .pooling = TinyModelShape::Pooling::Cls});
    write_tiny_model(bert(), {.arch = TinyModelShape::Arch::Bert, .pooling = TinyModelShape::Pooling::Mean});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path xlmr() { return dir_->path() / "tiny-xlmr"; }
  static fs::path bert() { return dir_->path() / "tiny-bert"; }
  // The batch size is given explicitly, so the batch counts expected by the tests do not depend on
  // a default.
  static ModelOptions opts(const fs::path& dir, long batch = 8) {
    return {.model_name = dir.string(), .batch_size = batch, .query_prefix = "", .doc_prefix = ""};
  }
  static TempDir* dir_;
};
TempDir* Models::dir_ = nullptr;

double norm(const Vector& v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * f;
  return std::sqrt(s);
}

// A length mismatch is reported but does not stop the test, so the loop ends at the shorter vector
// and reads neither out of bounds.
double max_diff(const Vector& a, const Vector& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(double(a[i]) - b[i]));
  return d;
}

// Counts the calls that reach the loaded model, and the loads.
struct Counting {
  int loads = 0;
  std::vector<std::size_t> encode_calls;
  std::vector<std::size_t> count_calls;
  // The returned loader keeps a pointer to this object, and so does each model it makes. A
  // Counting must therefore outlive the EmbeddingModel that uses it, which declaring it first
  // ensures.
  ModelLoader loader() {
    return [this](const LoadRequest& r) -> std::shared_ptr<LoadedModel> {
      // Counted before the real load, so an attempt that throws is counted as well.
      ++loads;
      // Each call notes how many texts it got and passes them on unchanged, so results are those
      // of the real model while the batch sizes become visible.
      struct Wrap : LoadedModel {
        std::shared_ptr<LoadedModel> inner;
        Counting* c;
        std::vector<Vector> encode(const std::vector<std::string>& t) override {
          c->encode_calls.push_back(t.size());
          return inner->encode(t);
        }
        std::vector<std::size_t> token_counts(const std::vector<std::string>& t) override {
          c->count_calls.push_back(t.size());
          return inner->token_counts(t);
        }
        std::size_t dimension() const override { return inner->dimension(); }
      };
      auto w = std::make_shared<Wrap>();
      w->inner = load_with_semantic_extra(r);
      w->c = this;
      return w;
    };
  }
};

TEST_F(Models, BatchesOfEightGiveUnitVectorsInOrderAndMatchTextsEmbeddedAlone) {
  for (const fs::path& dir : {xlmr(), bert()}) {
    SCOPED_TRACE(dir.filename().string());
    Counting counting;
    EmbeddingModel m(opts(dir), counting.loader());
    std::vector<std::string> texts;
    // Text i holds i times the letter x, so the texts of one batch differ in length. A mix-up in
    // order or an effect of padding would then show in the vectors.
    for (int i = 0; i < 17; ++i) texts.push_back("return the vector " + std::string(i, 'x') + " of node " + std::to_string(i));
    texts[3] = "";
    // The literal is split before the "e" because a hex escape takes in all hex digits that
    // follow, and "\x9fe" would be read as one character too large for a byte.
    texts[5] = "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 stra\xc3\x9f" "e, na\xc3\xafve!";
    const std::vector<Vector> all = m.embed_texts(texts);
    // 17 texts in batches of 8 make 8 + 8 + 1, so the last text is encoded alone.
    EXPECT_THAT(counting.encode_calls, ::testing::ElementsAre(8, 8, 1));
    ASSERT_EQ(all.size(), 17u);
    for (const Vector& v : all) {
      EXPECT_EQ(v.size(), 32u);
      EXPECT_NEAR(norm(v), 1.0, 1e-5);
    }
    EXPECT_GT(max_diff(all[0], all[1]), 1e-3);  // texts are told apart
    // The picks are an ordinary text, the empty one, the one with multi-byte characters and the
    // one from the short last batch. Alone, a text has no longer neighbour to be padded to, yet
    // its vector must match.
    for (int i : {0, 3, 5, 16}) {
      SCOPED_TRACE(i);
      EXPECT_LT(max_diff(m.embed_texts({texts[i]})[0], all[i]), 1e-5);
    }
    // One embed_texts() call for all and four for single texts share a single load.
    EXPECT_EQ(counting.loads, 1);
  }
}

TEST_F(Models, PrefixesAreJoinedToTextsAndQueries) {
  EmbeddingModel plain(opts(bert()));
  EmbeddingModel e5({.model_name = bert().string(), .query_prefix = "query: ", .doc_prefix = "passage: "});
  const Vector doc = e5.embed_texts({"hello world"})[0];
  EXPECT_LT(max_diff(doc, plain.embed_texts({"passage: hello world"})[0]), 1e-6);
  EXPECT_LT(max_diff(e5.embed_query("hello world"), plain.embed_texts({"query: hello world"})[0]), 1e-6);
  // An empty query is not a special case: the prefix is embedded by itself.
  EXPECT_LT(max_diff(e5.embed_query(""), plain.embed_query("query: ")), 1e-6);
  // Without this check the test would also pass if prefixes had no effect on the vector.
  EXPECT_GT(max_diff(doc, plain.embed_texts({"hello world"})[0]), 1e-3);
}

TEST_F(Models, CountOversizedMeasuresPrefixedTextsWithTheModelsTokenizer) {
  // Every "a " is one token; [CLS] and [SEP] make two more.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "a ";
    return s;
  };
  Counting counting;
  EmbeddingModel m(opts(bert(), 2), counting.loader());
  // An empty list is answered without loading the model, as the load count shows.
  EXPECT_EQ(m.count_oversized({}), 0u);
  EXPECT_EQ(counting.loads, 0);
  // 1022 words make 1024 tokens and still fit, 1023 make 1025 and do not. With the text of 5000
  // words that gives two; the empty text has only the two special tokens. Four texts at batch size
  // 2 make two counting calls.
  EXPECT_EQ(m.count_oversized({words(1022), words(1023), "", words(5000)}), 2u);
  EXPECT_THAT(counting.count_calls, ::testing::ElementsAre(2, 2));
  EmbeddingModel prefixed({.model_name = bert().string(), .query_prefix = "", .doc_prefix = "a "});
  // The prefix adds one token: 1021 + 1 + 2 = 1024 fits, 1022 + 1 + 2 = 1025 does not.
  EXPECT_EQ(prefixed.count_oversized({words(1021), words(1022)}), 1u);
  // Over-long texts are truncated, not refused.
  EXPECT_NEAR(norm(m.embed_texts({words(3000)})[0]), 1.0, 1e-5);
  // After truncation 3000 words keep 1022 word tokens between the two special ones, the same input
  // as the shorter text.
  EXPECT_LT(max_diff(m.embed_texts({words(3000)})[0], m.embed_texts({words(1022)})[0]), 1e-5);
}

TEST_F(Models, BatchSizeBelowOneFailsOnceTheModelIsLoaded) {
  for (long batch : {0L, -3L}) {
    EnvGuard env;
    // The batch size comes from the environment here, so the options below must leave it unset.
    env.set("VORLAN_EMBEDDING_BATCH_SIZE", std::to_string(batch));
    Counting counting;
    EmbeddingModel m({.model_name = bert().string()}, counting.loader());
    // Even an empty list loads the model first and then fails on the batch size, hence one load
    // below.
    EXPECT_THROW(m.embed_texts({}), InvalidArgumentError);
    EXPECT_EQ(counting.loads, 1);
    EXPECT_THROW(m.embed_query("x"), InvalidArgumentError);
    // count_oversized() returns 0 for an empty list before it looks at the batch size; with one
    // text it throws.
    EXPECT_EQ(m.count_oversized({}), 0u);
    EXPECT_THROW(m.count_oversized({"x"}), InvalidArgumentError);
  }
}

TEST_F(Models, LoaderIsAskedForTheRevisionAndAFailedLoadIsRetried) {
  std::vector<LoadRequest> seen;
  int failures = 1;
  auto loader = [&](const LoadRequest& r) -> std::shared_ptr<LoadedModel> {
    seen.push_back(r);
    // The counter is 1 on the first call, which throws, and 0 or less on later calls, which
    // succeed.
    if (failures-- > 0) throw Error("network unreachable");
    // The tiny model is returned whatever name was requested, so names of hub models can be tested
    // without a download.
    return load_with_semantic_extra({.model_name = bert().string()});
  };
  EmbeddingModel m({.model_name = "org/model"}, loader);
  EXPECT_THROW(m.embed_query("x"), Error);
  EXPECT_FALSE(m.loaded());
  EXPECT_EQ(m.embed_texts({"a", "b"}).size(), 2u);
  EXPECT_EQ(m.embed_query("x").size(), 32u);
  // One request failed and one was the retry. The last embed_query() reused the loaded model and
  // added none.
  ASSERT_EQ(seen.size(), 2u);
  // A model other than the default gets no revision unless one is given.
  EXPECT_EQ(seen[0].revision, std::nullopt);
  EXPECT_FALSE(seen[0].trust_remote_code);
  EXPECT_EQ(seen[0].max_seq_length, MAX_SEQ_LENGTH);

  seen.clear();
  // Empty options select the default model, and only then is the default revision filled in.
  EmbeddingModel pinned({}, loader);
  pinned.load();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].model_name, "BAAI/bge-m3");
  EXPECT_EQ(seen[0].revision, std::optional<std::string>(DEFAULT_REVISION));
}

TEST_F(Models, MissingExtraRaisesTheInstallHintWithTheLoadFailureAsCause) {
  EnvGuard env;
  env.set("VORLAN_SEMANTIC_EXTRA", (dir_->path() / "no-such-extra.so").string());
  EmbeddingModel m(opts(bert()));
  EXPECT_EQ(m.count_oversized({}), 0u);
  // The second round shows that a failed load is not remembered: it tries again and raises the
  // same error with its cause.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      // Embedding needs the extra even for an empty list, whereas counting an empty list above did
      // not.
      m.embed_texts({});
      ADD_FAILURE() << "expected SemanticExtraMissingError";
    } catch (const SemanticExtraMissingError& e) {
      EXPECT_EQ(std::string(e.what()), INSTALL_HINT);
      EXPECT_THAT(exception_text(e.cause()), ::testing::HasSubstr("no-such-extra.so"));
    }
    EXPECT_FALSE(m.loaded());
  }
  EXPECT_THROW(m.count_oversized({"x"}), SemanticExtraMissingError);
  env.unset("VORLAN_SEMANTIC_EXTRA");  // installed now: the next call loads
  EXPECT_EQ(m.embed_texts({"x"}).size(), 1u);
}

TEST_F(Models, ModelsTheEncoderCannotRunFailAtLoadNamingTheFault) {
  const fs::path dir = dir_->path() / "tiny-gpt";
  fs::create_directories(dir);
  // The parent folder is created for each file because some lie in subfolders, and copy_file()
  // does not create them.
  for (const auto& f : vorlan::testing::model_files(bert())) {
    fs::create_directories((dir / f).parent_path());
    fs::copy_file(bert() / f, dir / f, fs::copy_options::overwrite_existing);
  }
  std::string config = read_file(dir / "config.json");
  // The search includes the quotes, six characters in all, so a longer name that contains bert
  // does not match. If the text were missing, replace() would throw std::out_of_range and the test
  // would fail here.
  config.replace(config.find("\"bert\""), 6, "\"gpt2\"");
  write_file(dir / "config.json", config);
  EmbeddingModel m(opts(dir));
  const std::string text = vorlan::testing::error_text<Error>([&] { m.load(); });
  EXPECT_THAT(text, ::testing::HasSubstr("unsupported architecture 'gpt2'"));
  EXPECT_THAT(text, ::testing::HasSubstr("config.json"));
  EXPECT_FALSE(m.loaded());
}

}  // namespace
}  // namespace vorlan::embeddings
