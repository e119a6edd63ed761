// The installer of the semantic extra, run from the build tree as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embeddings/env_guard.hpp"
#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace vorlan::embeddings {
namespace {

using ::testing::HasSubstr;
const std::string EXTRAS = std::string(VORLAN_BINARY_DIR) + "/bin/vorlan-extras";

TEST(Extras, InstallPutsAWorkingExtraUnderThePrefix) {
  TempDir prefix("vorlan-extras-");
  const auto r = vorlan::testing::run_cmd({EXTRAS, "install", "vorlan-mcp[semantic]", "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("installed the semantic extra"));
  fs::path installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix.path())) {
    if (e.path().filename() == "libvorlan_semantic_extra.so") installed = e.path();
  }
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(installed.parent_path().filename(), "extras");

  vorlan::testing::EnvGuard env;
  env.set("VORLAN_SEMANTIC_EXTRA", installed.string());
  vorlan::testing::write_tiny_model(prefix.path() / "model", {.arch = vorlan::testing::TinyModelShape::Arch::Bert});
  EmbeddingModel m({.model_name = (prefix.path() / "model").string()});
  EXPECT_EQ(m.embed_query("hello").size(), 32u);
}

TEST(Extras, RunUsesTheBuildTreesExtraAndUnknownExtrasAreRefused) {
  const auto r = vorlan::testing::run_cmd({EXTRAS, "run", "--from", "semantic", "printenv", "VORLAN_SEMANTIC_EXTRA"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("lib/vorlan/extras/libvorlan_semantic_extra.so"));
  const auto bad = vorlan::testing::run_cmd({EXTRAS, "install", "watch"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.out, HasSubstr("unknown extra 'watch'"));
}

}  // namespace
}  // namespace vorlan::embeddings
