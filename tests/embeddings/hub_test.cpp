// Fetching a model into the hub cache from a loopback server playing the hub,
// and the offline mode that forbids it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embeddings/env_guard.hpp"
#include "support/fake_hub.hpp"
#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/embeddings/embeddings.hpp"
#include "vorlan/embeddings/encoder/hub.hpp"

namespace fs = std::filesystem;

namespace vorlan::embeddings {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorlan::testing::EnvGuard;
using vorlan::testing::FakeHub;

constexpr const char* COMMIT = FakeHub::COMMIT;

// The model folder is written once for the suite and shared, so a test that needs other files must
// work on a copy. The cache and the environment are set anew before each test.
class Hub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("vorlan-hub-test-");
    vorlan::testing::write_tiny_model(model(), {.arch = vorlan::testing::TinyModelShape::Arch::Bert});
    fs::remove(model() / "sentence_bert_config.json");  // an optional file the hub lacks
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path model() { return dir_->path() / "model"; }
  void SetUp() override {
    // The counter gives each test its own cache directory, cache-1, cache-2 and so on. With a
    // shared one, a file fetched by an earlier test could satisfy a later one without a request.
    cache_ = dir_->path() / ("cache-" + std::to_string(++n_));
    env_.set("HF_HUB_CACHE", cache_.string());
    env_.unset("HF_HUB_OFFLINE");
    // A recognisable token lets the tests check both that it is sent to the hub and that it stays
    // out of error texts.
    env_.set("HF_TOKEN", "sekrit-token");
  }
  // Both prefixes are set to empty, so vectors from the folder and from the hub depend on the text
  // alone and can be compared exactly.
  ModelOptions opts(const std::string& name, std::optional<std::string> revision = std::nullopt) {
    return {.model_name = name, .revision = revision, .query_prefix = "", .doc_prefix = ""};
  }
  static TempDir* dir_;
  static int n_;
  fs::path cache_;
  EnvGuard env_;
};
TempDir* Hub::dir_ = nullptr;
int Hub::n_ = 0;

TEST_F(Hub, FetchesIntoAFreshCacheThenLoadsOfflineFromIt) {
  FakeHub hub(model());
  // The added slash checks that an endpoint ending in one still gives request paths that start
  // with a single slash, as expected further down.
  env_.set("HF_ENDPOINT", hub.endpoint() + "/");
  // The vector from the plain folder is the reference for the fetched and the offline model.
  const Vector local = EmbeddingModel(opts(model().string())).embed_query("hello world");

  EmbeddingModel fetched(opts("org/tiny"));
  // No revision was asked for, and the model reports that instead of the commit that the branch
  // led to.
  EXPECT_EQ(fetched.revision(), "unpinned");
  EXPECT_EQ(fetched.embed_query("hello world"), local);
  const fs::path repo = cache_ / "models--org--tiny";
  // The branch name is stored as a small file holding the commit, and the files lie under that
  // commit. An offline load of "main" needs this step to find its snapshot.
  EXPECT_EQ(read_file(repo / "refs" / "main"), COMMIT);
  for (const std::string f : {"config.json", "modules.json", "1_Pooling/config.json", "vocab.txt", "model.safetensors"}) {
    EXPECT_EQ(read_file(repo / "snapshots" / COMMIT / f), read_file(model() / f)) << f;
  }
  // The absence of an optional file is recorded too, so that an offline load can tell "the hub has
  // no such file" from "never asked".
  EXPECT_TRUE(fs::exists(repo / ".no_exist" / COMMIT / "sentence_bert_config.json"));
  for (const auto& e : fs::directory_iterator(repo)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("incomplete")));
  }
  const auto requests = hub.requests();
  // The first file is asked for by branch name, the weights by the commit it resolved to. Files of
  // one load therefore come from one commit even if the branch moves meanwhile.
  EXPECT_THAT(requests, ::testing::Contains("/org/tiny/resolve/main/modules.json"));
  EXPECT_THAT(requests, ::testing::Contains("/org/tiny/resolve/" + std::string(COMMIT) + "/model.safetensors"));
  for (const auto& a : hub.auth()) EXPECT_EQ(a, "Bearer sekrit-token");

  env_.set("HF_HUB_OFFLINE", "1");
  // Each line below builds a new model, so each has to load from the cache, once through the
  // stored branch and once by commit. The unchanged request count shows that the hub was not
  // asked.
  const std::size_t before = hub.requests().size();
  EXPECT_EQ(EmbeddingModel(opts("org/tiny")).embed_query("hello world"), local);
  EXPECT_EQ(EmbeddingModel(opts("org/tiny", COMMIT)).embed_query("hello world"), local);
  EXPECT_EQ(hub.requests().size(), before);
}

// A large download tells the settings' sink each whole percent once, in order,
// then that it finished; the hub itself writes nothing.
TEST_F(Hub, LargeDownloadsReportProgressToTheSettingsSink) {
  // The big file goes into a copy, since the other tests share the original folder.
  const fs::path big_model = dir_->path() / "big-model";
  fs::copy(model(), big_model, fs::copy_options::recursive);
  // 17u << 20 is 17 * 1048576 = 17825792 bytes, the total expected in each report below.
  write_file(big_model / "big.bin", std::string(17u << 20, 'x'));
  FakeHub hub(big_model);
  encoder::HubSettings settings = encoder::hub_settings_from_env();
  settings.endpoint = hub.endpoint();
  std::vector<encoder::DownloadProgress> seen;
  settings.on_progress = [&](const encoder::DownloadProgress& p) { seen.push_back(p); };
  ::testing::internal::CaptureStderr();
  encoder::ModelFolder folder("org/tiny", std::nullopt, settings);
  ASSERT_TRUE(folder.file("big.bin", true).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // At least one percent report and the final one are needed, otherwise seen.back() would be
  // called on an empty vector after the pop_back().
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen.back().finished);
  seen.pop_back();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].label, "org/tiny big.bin");
    EXPECT_EQ(seen[i].total, std::int64_t{17} << 20);
    EXPECT_FALSE(seen[i].finished);
    // Strictly greater, so a repeated percent fails as well as one out of order.
    if (i > 0) EXPECT_GT(seen[i].percent, seen[i - 1].percent);
  }
  EXPECT_EQ(seen.back().percent, 100);
}

TEST_F(Hub, OfflineModeRefusesToFetchAndNamesModelRevisionAndFile) {
  FakeHub hub(model());
  env_.set("HF_ENDPOINT", hub.endpoint());
  env_.set("HF_HUB_OFFLINE", "1");
  // Building the model does not load it, so the refusal comes out of embed_query() and the model
  // stays unloaded.
  EmbeddingModel m(opts("org/tiny", COMMIT));
  const std::string text = vorlan::testing::error_text<Error>([&] { m.embed_query("x"); });
  EXPECT_THAT(text, HasSubstr("'org/tiny' at revision " + std::string(COMMIT)));
  EXPECT_THAT(text, HasSubstr("modules.json"));
  EXPECT_THAT(text, HasSubstr("HF_HUB_OFFLINE"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(m.loaded());
}

// A hub that cannot be reached, or may not be: the error names the way that
// works without it, a local model folder.
TEST_F(Hub, UnreachableHubNamesTheLocalFolderWayOut) {
  int closed_port = 0;
  {
    FakeHub gone(model());
    closed_port = std::stoi(gone.endpoint().substr(gone.endpoint().rfind(':') + 1));
  }
  const std::string hint = "set VORLAN_EMBEDDING_MODEL to a local folder that holds the model";
  env_.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port));
  EmbeddingModel unreachable(opts("org/tiny", COMMIT));
  const std::string text = vorlan::testing::error_text<Error>([&] { unreachable.embed_query("x"); });
  EXPECT_THAT(text, HasSubstr("failed: "));
  EXPECT_THAT(text, HasSubstr(hint));

  // The endpoint is still the closed port; now the offline refusal must carry the same hint.
  env_.set("HF_HUB_OFFLINE", "1");
  EmbeddingModel offline(opts("org/tiny", COMMIT));
  EXPECT_THAT(vorlan::testing::error_text<Error>([&] { offline.embed_query("x"); }), HasSubstr(hint));

  // Which works: the same model from a folder.
  env_.unset("HF_ENDPOINT");
  // HF_HUB_OFFLINE is still set here, which shows that a local folder loads in offline mode too.
  EmbeddingModel local(opts(model().string()));
  EXPECT_EQ(local.embed_query("x").size(), 32u);
}

TEST_F(Hub, HubRefusalsAndUnsafeNamesFailWithoutLeakingTheToken) {
  FakeHub hub(model());
  env_.set("HF_ENDPOINT", hub.endpoint());
  struct Case {
    ModelOptions options;
    std::string expect;
  };
  // The first two names are well formed but unknown to the hub. The last two contain ".." and are
  // refused for their form.
  for (const Case& c : std::vector<Case>{
           {opts("org/missing"), "'org/missing' at revision main: modules.json: HTTP 404"},
           {opts("org/tiny", "no-such-branch"), "RevisionNotFound"},
           {opts("org/../../etc"), "neither a directory nor a model hub repository id"},
           {opts("org/tiny", "../../x"), "not a valid revision"},
       }) {
    SCOPED_TRACE(c.expect);
    EmbeddingModel m(c.options);
    const std::string text = vorlan::testing::error_text<Error>([&] { m.embed_query("x"); });
    EXPECT_THAT(text, HasSubstr(c.expect));
    // Only the start of the token is searched for, so a shortened quote of it fails the test too.
    EXPECT_THAT(text, Not(HasSubstr("sekrit")));
  }
  // Joined to the cache path as it stands, "org/../../etc" would climb two levels and end at "etc"
  // beside the cache.
  EXPECT_FALSE(fs::exists(cache_ / ".." / "etc"));
}

}  // namespace
}  // namespace vorlan::embeddings
