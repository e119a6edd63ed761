// The semantic stage's glue: report lines, the per-file hook, the standalone
// stage's lock and the installer. (End to end with the tiny model: the
// semantic suite.)
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/indexer/semantic_stage.hpp"
#include "vorlan/semantic/stage.hpp"
#include "vorlan/indexer/internal.hpp"

namespace vorlan::indexer {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;

TEST(SemanticReport, Lines) {
  semantic::SemanticIndexReport r{.rows = 12, .files = 3, .truncated = 0};
  EXPECT_EQ(semantic_report_lines(r), std::vector<std::string>{"semantic: 12 chunks from 3 files"});
  r.truncated = std::nullopt;
  r.prefix_warning = "";
  EXPECT_EQ(semantic_report_lines(r),
            (std::vector<std::string>{"semantic: 12 chunks from 3 files", "semantic: could not measure truncation"}));
  r.truncated = 2;
  r.skipped = {{"b.py", "banner:@generated"}, {"a.py", "too-large:2000000"}};
  r.token_stats = semantic::TokenStats{9, 3, 1};
  r.prefix_warning = "no known prefixes";
  EXPECT_EQ(semantic_report_lines(r),
            (std::vector<std::string>{"semantic: 12 chunks from 3 files", "semantic: skipped b.py (banner:@generated)",
                                      "semantic: skipped a.py (too-large:2000000)",
                                      "semantic: chunk tokens p50=9 p90=3 max=1", "warning: no known prefixes",
                                      "warning: 2 chunks exceeded the model's token limit and were truncated"}));
}

TEST(ChunkCollectorTest, BytesThatAreNotUtf8AreChunkedWithoutTheTree) {
  syntax::ParserPool pool;
  ChunkCollector collect(pool);
  const std::string data = "def f():\n    return '\xff\xfe'\n\n\ndef g():\n    return 'after'\n";
  const syntax::Tree tree = pool.parse("python", data);
  synsnap::CapturedFile file{.file_path = "m.py", .language = "python", .file_hash = "h"};
  collect(file, data, tree);
  ASSERT_EQ(collect.error(), std::nullopt);
  const auto& chunks = collect.chunks().at("m.py");
  ASSERT_FALSE(chunks.empty());
  std::string all;
  for (const auto& c : chunks) all += c.content;
  EXPECT_NE(all.find("def g():\n    return 'after'"), std::string::npos) << all;
  EXPECT_NE(all.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(StandaloneStage, ABusyBuildLockSkipsWithoutWriting) {
  vorlan::TempDir data("vorlan-sem-data-");
  GitRepo repo;
  auto held = jobs::build_lock("app", data.path());
  std::vector<std::string> lines;
  EXPECT_FALSE(run_semantic_stage(repo.path(), "app", data.path(), {},
                                          [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "warning: semantic indexing skipped \xe2\x80\x94 another index is already running for 'app'"});
}

TEST(Installer, TrueOnlyWhenTheInstallerSucceeds) {
  vorlan::testing::FakePrograms fakes;
  fakes.missing("vorlan-extras");
  EXPECT_FALSE(install_semantic_extra());
  fakes.on("vorlan-extras", [](const std::vector<std::string>&, const ProcessOptions&) -> ProcessResult {
    throw ProcessStartError("cannot start vorlan-extras: Permission denied", EACCES);
  });
  EXPECT_FALSE(install_semantic_extra());
  fakes.exits("vorlan-extras", 3, "noisy\n", "noisy\n");
  EXPECT_FALSE(install_semantic_extra());
  fakes.exits("vorlan-extras", 0);
  EXPECT_TRUE(install_semantic_extra());
  // It gets its argument list, no terminal input, and ten minutes.
  const auto calls = fakes.calls("vorlan-extras");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"vorlan-extras", "install", "--prefix",
                                                         install_command()[3], "vorlan-mcp[semantic]"}));
  EXPECT_EQ(calls.back().options.input, std::string());
  EXPECT_EQ(calls.back().options.timeout, std::chrono::minutes(10));
  EXPECT_EQ(install_command_text(),
            "vorlan-extras install --prefix " + install_command()[3] + " \"vorlan-mcp[semantic]\"");
}

}  // namespace
}  // namespace vorlan::indexer
