// The installer of the semantic extra, run from the build tree as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embeddings/env_guard.hpp"
#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/embeddings/embeddings.hpp"

namespace fs = std::filesystem;

namespace vorlan::embeddings {
namespace {

using ::testing::HasSubstr;
// The path comes from the build, so the tests run the program just built and not one found on
// PATH.
const std::string EXTRAS = std::string(VORLAN_BINARY_DIR) + "/bin/vorlan-extras";

TEST(Extras, InstallPutsAWorkingExtraUnderThePrefix) {
  TempDir prefix("vorlan-extras-");
  const auto r = vorlan::testing::run_cmd({EXTRAS, "install", "vorlan-mcp[semantic]", "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("installed the semantic extra"));
  // The library is searched for under the prefix, so the test fixes its file name and its "extras"
  // folder but not the levels above.
  fs::path installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix.path())) {
    if (e.path().filename() == "libvorlan_semantic_extra.so") installed = e.path();
  }
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(installed.parent_path().filename(), "extras");

  vorlan::testing::EnvGuard env;
  // Set before the model is used, so that the query below runs on the copy just installed.
  env.set("VORLAN_SEMANTIC_EXTRA", installed.string());
  vorlan::testing::write_tiny_model(prefix.path() / "model", {.arch = vorlan::testing::TinyModelShape::Arch::Bert});
  EmbeddingModel m({.model_name = (prefix.path() / "model").string()});
  EXPECT_EQ(m.embed_query("hello").size(), 32u);
}

TEST(Extras, RunUsesTheBuildTreesExtraAndUnknownExtrasAreRefused) {
  // printenv shows the variable as the child process receives it, and exits with a failure if it
  // is not set.
  const auto r = vorlan::testing::run_cmd({EXTRAS, "run", "--from", "semantic", "printenv", "VORLAN_SEMANTIC_EXTRA"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("lib/vorlan/extras/libvorlan_semantic_extra.so"));
  const auto bad = vorlan::testing::run_cmd({EXTRAS, "install", "watch"});
  // A refused name exits with 2 and is quoted back in the message.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.out, HasSubstr("unknown extra 'watch'"));
}

// The install hint names whole commands: each one runs as printed, with a
// real command for its COMMAND and, for the install, a prefix of the test's.
TEST(Extras, TheInstallHintsCommandsRunAsPrinted) {
  const std::string open = "install vorlan-mcp[semantic] (";
  const std::size_t from = INSTALL_HINT.find(open);
  ASSERT_NE(from, std::string::npos) << INSTALL_HINT;
  const std::size_t begin = from + open.size();
  // Takes the text up to the closing bracket: "vorlan-extras install semantic, or vorlan-extras
  // run --from semantic COMMAND". The setup script named after the bracket is not run.
  const std::string inside = INSTALL_HINT.substr(begin, INSTALL_HINT.find(')', begin) - begin);
  const std::size_t comma = inside.find(", or ");
  ASSERT_NE(comma, std::string::npos) << inside;
  TempDir prefix("vorlan-extras-hint-");
  // The separator ", or " is five characters long, hence the 5.
  for (const std::string& printed : {inside.substr(0, comma), inside.substr(comma + 5)}) {
    std::vector<std::string> argv;
    // COMMAND becomes true, which does nothing and succeeds, so the status tells whether the
    // wrapper worked.
    for (std::string_view word : split(printed, " ")) argv.emplace_back(word == "COMMAND" ? "true" : word);
    ASSERT_FALSE(argv.empty());
    ASSERT_EQ(argv[0], "vorlan-extras") << printed;
    argv[0] = EXTRAS;
    // The temporary prefix keeps the install away from the default location. The run command
    // doesn't get it, since anything appended there would follow its COMMAND.
    if (argv.size() > 1 && argv[1] == "install") argv.insert(argv.end(), {"--prefix", prefix.path().string()});
    const auto r = vorlan::testing::run_cmd(argv);
    EXPECT_EQ(r.status, 0) << printed << ": " << r.out;
  }
}

}  // namespace
}  // namespace vorlan::embeddings
