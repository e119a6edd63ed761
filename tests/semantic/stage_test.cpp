// The two halves of the semantic stage over real work trees and a real store,
// with a counting stand-in for the encoder (and once the tiny model through
// the real semantic extra).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/semantic/hybrid.hpp"
#include "vorlan/semantic/stage.hpp"

namespace fs = std::filesystem;

namespace vorlan::semantic {
namespace {

using vorlan::testing::put_file;

// Deterministic unit vectors; counts every text it is asked to encode.
class CountingModel : public embeddings::LoadedModel {
 public:
  std::vector<std::string> encoded;
  bool fail_encode = false;
  bool fail_count = false;
  std::vector<Vector> encode(const std::vector<std::string>& texts) override {
    if (fail_encode) throw Error("encoder broke");
    std::vector<Vector> out;
    for (const std::string& t : texts) {
      encoded.push_back(t);
      const std::string h = sha256_hex(t);
      Vector v(4);
      for (int i = 0; i < 4; ++i) v[i] = static_cast<float>(static_cast<unsigned char>(h[i])) + 1.0f;
      out.push_back(v);
    }
    return out;
  }
  std::vector<std::size_t> token_counts(const std::vector<std::string>& texts) override {
    if (fail_count) throw Error("tokenizer broke");
    return std::vector<std::size_t>(texts.size(), 10);
  }
  std::size_t dimension() const override { return 4; }
};

class Stage : public ::testing::Test {
 protected:
  vorlan::TempDir data_{"vorlan-stage-data-"};
  vorlan::testing::GitRepo repo_;
  std::shared_ptr<CountingModel> loaded_ = std::make_shared<CountingModel>();
  embeddings::EmbeddingModel model_ = make_model("");

  embeddings::EmbeddingModel make_model(const std::string& doc_prefix) {
    auto loaded = loaded_;
    return embeddings::EmbeddingModel({.model_name = "tiny/test", .revision = "r1", .query_prefix = "",
                                       .doc_prefix = doc_prefix},
                                      [loaded](const embeddings::LoadRequest&) { return loaded; });
  }
  PrepareOptions opts(embeddings::EmbeddingModel* model = nullptr) {
    return {.root = data_.path(), .model = model ? model : &model_};
  }
  SemanticStore store() { return SemanticStore(config::lancedb_dir(data_.path())); }
  SemanticIndexReport run(embeddings::EmbeddingModel* model = nullptr) {
    return index_semantic(repo_.path(), "app", opts(model));
  }
  std::map<std::string, std::vector<std::string>> ids_by_path() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [path, rows] : store().rows_by_path("app"))
      for (const Row& r : rows) out[path].push_back(r.chunk_id);
    return out;
  }
};

std::string go_file(const std::string& name, int funcs) {
  std::string s = "package main\n\n";
  for (int i = 0; i < funcs; ++i) s += "func " + name + std::to_string(i) + "() int {\n\treturn " + std::to_string(i) + "\n}\n\n";
  return s;
}

TEST_F(Stage, OnlyNewContentIsEmbeddedAndUnchangedFilesAreCarried) {
  repo_.write("a.go", go_file("A", 3));
  repo_.write("b.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n");
  repo_.write("c.go", go_file("A", 3));  // the same content as a.go, another header
  repo_.commit_all();
  SemanticIndexReport first = run();
  EXPECT_EQ(first.files, 3);
  EXPECT_EQ(first.truncated, 0);
  EXPECT_GT(first.rows, 0);
  EXPECT_EQ(first.embedded, static_cast<std::int64_t>(loaded_->encoded.size()));
  const auto before = ids_by_path();
  ASSERT_EQ(before.size(), 3u);

  // Nothing changed: everything carried, nothing encoded, same chunk ids.
  loaded_->encoded.clear();
  SemanticWork same = prepare_semantic(repo_.path(), "app", opts());
  EXPECT_TRUE(same.inputs.empty());
  EXPECT_EQ(static_cast<std::int64_t>(same.carried.size()), first.rows);
  syntax::ParserPool pool;
  SemanticIndexReport again = finish_semantic(same, {}, pool);
  EXPECT_TRUE(loaded_->encoded.empty());
  EXPECT_EQ(again.token_stats, std::nullopt);
  EXPECT_EQ(ids_by_path(), before);

  // One file edited: only its new chunks are encoded.
  repo_.write("b.py", "def f():\n    return 1\n\n\ndef h():\n    return 3\n");
  loaded_->encoded.clear();
  SemanticWork edited = prepare_semantic(repo_.path(), "app", opts());
  ASSERT_EQ(edited.inputs.size(), 1u);
  EXPECT_EQ(edited.inputs[0].file_path, "b.py");
  EXPECT_EQ(semantic_parse_paths(edited), (std::set<std::string, std::less<>>{"b.py"}));
  finish_semantic(edited, {}, pool);
  const auto after = ids_by_path();
  EXPECT_EQ(after.at("a.go"), before.at("a.go"));
  EXPECT_NE(after.at("b.py"), before.at("b.py"));
  for (const std::string& t : loaded_->encoded) EXPECT_NE(t.find("# file: b.py"), std::string::npos) << t;
  EXPECT_FALSE(loaded_->encoded.empty());

  // A new identity (document prefix) carries nothing and re-embeds all.
  embeddings::EmbeddingModel prefixed = make_model("passage: ");
  SemanticWork changed = prepare_semantic(repo_.path(), "app", opts(&prefixed));
  EXPECT_EQ(changed.inputs.size(), 3u);
  EXPECT_TRUE(changed.carried.empty());
  EXPECT_TRUE(changed.vector_by_hash.empty());
}

TEST_F(Stage, EqualContentIsEncodedOnceAndMovedContentNotAgain) {
  repo_.write("x/one.sh", "echo same\n");
  repo_.write("x/two.sh", "echo same\n");
  repo_.commit_all();
  run();
  // The two files have different headers, so two texts.
  EXPECT_EQ(loaded_->encoded.size(), 2u);
  // A moved file is an input, but its content hash is known.
  fs::rename(repo_.path() / "x/one.sh", repo_.path() / "x/two.sh.bak");
  repo_.write("y/one.sh", "echo other\n");
  repo_.write("x/three.sh", "echo same\n");
  loaded_->encoded.clear();
  run();
  EXPECT_EQ(loaded_->encoded.size(), 2u);  // y/one.sh and x/three.sh: new headers
}

TEST_F(Stage, AdmissionSizeLimitForcePrefixesAndBadUtf8) {
  std::string line(99, 'x');
  line += "\n";
  std::string exact;
  while (exact.size() + line.size() <= chunker::MAX_FILE_BYTES) exact += line;
  exact += std::string(chunker::MAX_FILE_BYTES - exact.size(), '\n');
  repo_.write("exact.sql", exact);
  repo_.write("over.sql", exact + "\n");
  repo_.write("gen/big.sql", "-- @generated\n" + exact + exact + exact);
  repo_.write("bad.sh", "echo caf\xe9\n");
  repo_.commit_all();
  PrepareOptions o = opts();
  o.include_prefixes = {"gen"};
  SemanticWork work = prepare_semantic(repo_.path(), "app", o);
  EXPECT_EQ(work.skipped, (std::vector<SkippedFile>{{"over.sql", "too-large:1048577"}}));
  EXPECT_EQ(work.admitted, 3);
  std::map<std::string, SemanticInput> inputs;
  for (const SemanticInput& in : work.inputs) inputs[in.file_path] = in;
  EXPECT_EQ(inputs.at("bad.sh").file_hash, sha256_hex("echo caf\xe9\n"));
  EXPECT_TRUE(inputs.contains("gen/big.sql"));
  syntax::ParserPool pool;
  work.inputs = {inputs.at("bad.sh")};
  finish_semantic(work, {}, pool);
  const Row row = store().rows_by_path("app").at(0).second.at(0);
  EXPECT_NE(row.content.find("caf\xef\xbf\xbd"), std::string::npos);
}

TEST_F(Stage, ScratchCopiesOfTheManifestAreRead) {
  repo_.write("a.sh", "echo worktree\n");
  repo_.commit_all();
  vorlan::TempDir scratch("vorlan-stage-scratch-");
  put_file(scratch.path() / "0.src", "echo captured\n");
  synsnap::SourceManifest manifest;
  manifest.files.push_back({.file_path = "a.sh", .language = "bash", .file_hash = "", .source_path = scratch.path() / "0.src",
                            .in_scope = true});
  PrepareOptions o = opts();
  o.manifest = &manifest;
  SemanticWork work = prepare_semantic(repo_.path(), "app", o);
  ASSERT_EQ(work.inputs.size(), 1u);
  EXPECT_EQ(work.inputs[0].source_path, scratch.path() / "0.src");
  EXPECT_EQ(work.inputs[0].file_hash, sha256_hex("echo captured\n"));
}

TEST_F(Stage, PreparedChunksAreTakenOnlyWhenCutFromTheSameBytes) {
  repo_.write("a.py", "def f():\n    return 1\n");
  repo_.write("b.py", "def g():\n    return 2\n");
  repo_.write("c.py", "def h():\n    return 3\n");
  repo_.commit_all();
  SemanticWork work = prepare_semantic(repo_.path(), "app", opts());
  ASSERT_EQ(work.inputs.size(), 3u);
  PreparedChunks prepared;
  // a.py: a stale list (another file hash) is ignored; b.py: an empty list
  // gives no rows; c.py: a matching list is taken as it is.
  prepared["a.py"] = chunker::chunk_file("a.py", "def stale():\n    pass\n", "old-hash", "python");
  prepared["b.py"] = {};
  prepared["c.py"] = chunker::chunk_file("c.py", "def taken():\n    pass\n", work.inputs[2].file_hash, "python");
  syntax::ParserPool pool;
  finish_semantic(work, prepared, pool);
  std::map<std::string, std::string> content;
  for (const auto& [path, rows] : store().rows_by_path("app")) content[path] = rows.at(0).content;
  EXPECT_EQ(content.size(), 2u);
  EXPECT_NE(content.at("a.py").find("def f()"), std::string::npos);
  EXPECT_NE(content.at("c.py").find("def taken()"), std::string::npos);
}

TEST_F(Stage, FailuresBeforeTheWriteLeaveThePreviousTable) {
  repo_.write("a.sh", "echo one\n");
  repo_.commit_all();
  run();
  const auto before = ids_by_path();
  repo_.write("a.sh", "echo two\n");
  loaded_->fail_encode = true;
  EXPECT_THROW(run(), Error);
  EXPECT_EQ(ids_by_path(), before);
  // A failing over-length count only loses the figure.
  loaded_->fail_encode = false;
  loaded_->fail_count = true;
  SemanticIndexReport r = run();
  EXPECT_EQ(r.truncated, std::nullopt);
  EXPECT_NE(ids_by_path(), before);
}

TEST_F(Stage, NothingAdmittedDropsTheTableButStillLoadsTheModel) {
  repo_.write("a.sh", "echo one\n");
  repo_.commit_all();
  run();
  fs::remove(repo_.path() / "a.sh");
  embeddings::EmbeddingModel fresh = make_model("");
  SemanticIndexReport r = run(&fresh);
  EXPECT_TRUE(fresh.loaded());
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.truncated, 0);
  EXPECT_EQ(r.token_stats, std::nullopt);
  EXPECT_FALSE(fs::exists(config::lancedb_dir(data_.path()) / "app.lance"));
}

TEST(TokenStatsTest, Percentiles) {
  std::vector<std::int64_t> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(token_stats(ten), (TokenStats{6, 10, 10}));
  EXPECT_EQ(token_stats({5}), (TokenStats{5, 5, 5}));
  EXPECT_EQ(token_stats({1, 2}), (TokenStats{2, 2, 2}));
  EXPECT_EQ(token_stats({}), std::nullopt);
}

TEST(TinyModelStage, TheRealEncoderBuildsASearchableTable) {
  vorlan::TempDir model_dir("vorlan-stage-model-");
  vorlan::testing::write_tiny_model(model_dir.path());
  vorlan::TempDir data("vorlan-stage-data-");
  vorlan::testing::GitRepo repo;
  repo.write("calc.py", "def add(a, b):\n    return a + b\n\n\nclass Calc:\n    def mul(self, a, b):\n        return a * b\n");
  repo.write("main.go", go_file("Main", 2));
  repo.commit_all();
  embeddings::EmbeddingModel model({.model_name = model_dir.path().string()});
  const SemanticIndexReport r = index_semantic(repo.path(), "app", {.root = data.path(), .model = &model});
  EXPECT_EQ(r.files, 2);
  SemanticStore store(config::lancedb_dir(data.path()));
  const auto id = store.table_identity("app");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->model_name, model_dir.path().string());
  EXPECT_EQ(id->content_format, chunker::CONTENT_FORMAT);
  const std::vector<Row> hits = store.search("app", model.embed_query("add two numbers"), VECTOR_TOP_K);
  EXPECT_EQ(static_cast<std::int64_t>(hits.size()), r.rows);
}

}  // namespace
}  // namespace vorlan::semantic
