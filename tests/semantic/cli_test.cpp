// End to end through the built `vorlan` program with the tiny model and the
// real semantic extra: index, reindex, identity change, forget, a damaged
// table, and the install offer under a real pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/support.hpp"
#include "support/tiny_model.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/semantic/stage.hpp"

namespace fs = std::filesystem;

namespace vorlan::semantic {
namespace {

using vorlan::testing::GitRepo;

// The mode is set after the write because a script is found on PATH only if it is executable.
// Writing the same name again replaces the body, which is how one test swaps a failing installer
// for a working one.
void make_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  vorlan::testing::put_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Both paths start from a compile-time macro, so the tests drive the build tree's own program and
// extra, not an installed copy.
fs::path vorlan_binary() { return fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan"; }
fs::path built_extra() { return fs::path(VORLAN_BINARY_DIR) / "lib" / "vorlan" / "extras" / "libvorlan_semantic_extra.so"; }

// The model is made once for the suite, while the data root, script directory and repository are
// new for each test, as GoogleTest constructs a fresh fixture object every time. State carries
// from one command to the next within a test, but not between tests.
class SemanticCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new vorlan::TempDir("vorlan-sem-model-");
    vorlan::testing::write_tiny_model(model_->path());
  }
  static void TearDownTestSuite() { delete model_; }
  static inline vorlan::TempDir* model_ = nullptr;

  vorlan::TempDir data_{"vorlan-sem-data-"};
  vorlan::TempDir bin_{"vorlan-sem-bin-"};
  GitRepo repo_;

  // Members are initialised in declaration order, so data_ and bin_ must stay above this map. bin_
  // comes first on PATH, so a script there wins over a program of the same name in the build's
  // bin. Tests edit the map to change the settings of later runs.
  std::map<std::string, std::string> env_ = {
      {"VORLAN_DATA_DIR", data_.path().string()},
      {"VORLAN_EMBEDDING_MODEL", model_->path().string()},
      {"VORLAN_SEMANTIC_EXTRA", built_extra().string()},
      {"PATH", bin_.path().string() + ":" + (fs::path(VORLAN_BINARY_DIR) / "bin").string() + ":/usr/bin:/bin"}};

  ProcessResult vorlan(std::vector<std::string> args) {
    args.insert(args.begin(), vorlan_binary().string());
    return run_process(args, {.env = env_, .input = ""});
  }
  // Runs `vorlan args` at a pseudo-terminal, typing `typed`.
  ProcessResult at_terminal(const std::vector<std::string>& args, const std::string& typed) {
    std::string cmd = vorlan_binary().string();
    // `script -c` hands one string to a shell, so each argument is wrapped in single quotes and
    // must not contain one itself.
    for (const std::string& a : args) cmd += " '" + a + "'";
    // The -e option passes on the command's exit status, and /dev/null takes the transcript. A
    // pseudo-terminal merges both output streams, so callers look for warnings in r.out.
    return run_process({"script", "-qefc", cmd, "/dev/null"},
                       {.env = env_, .input = typed, .timeout = std::chrono::seconds(120)});
  }
  // Opened anew on each call, so it reads what the last vorlan process left on disk.
  SemanticStore store() { return SemanticStore(data_.path() / "lancedb"); }
  // Chunk ids grouped by file, in the store's row order, so that two runs can be compared one file
  // at a time.
  std::map<std::string, std::vector<std::string>> ids() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [path, rows] : store().rows_by_path("app"))
      for (const auto& r : rows) out[path].push_back(r.chunk_id);
    return out;
  }
  std::optional<registry::RegisteredRepo> row() {
    return registry::Registry(data_.path() / "registry.db").get("app");
  }
  void write_repo() {
    repo_.write("calc.py", "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n");
    repo_.write("tool.go", "package main\n\nfunc main() {\n\tprintln(\"hi\")\n}\n");
    repo_.commit_all();
  }
};

TEST_F(SemanticCli, IndexReindexIdentityChangeAndForget) {
  write_repo();
  ProcessResult r = vorlan({"index", repo_.path().string(), "--slug", "app", "--no-scip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  EXPECT_NE(r.err.find("semantic: "), std::string::npos) << r.err << r.out;
  EXPECT_NE(r.err.find(" chunks from 2 files\n"), std::string::npos) << r.err;
  ASSERT_TRUE(row());
  EXPECT_TRUE(row()->semantic_indexed_at.has_value());
  const auto first = ids();
  ASSERT_EQ(first.size(), 2u);

  // The edit is not committed, yet the reindex must pick it up. Only calc.py changes, so its ids
  // must differ while those of tool.go stay the same.
  repo_.write("calc.py", "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n");
  r = vorlan({"reindex", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto second = ids();
  EXPECT_EQ(second.at("tool.go"), first.at("tool.go"));
  EXPECT_NE(second.at("calc.py"), first.at("calc.py"));

  // tool.go keeps its text through the whole test, so a new id for it can come only from the
  // changed document prefix.
  env_["VORLAN_EMBEDDING_DOC_PREFIX"] = "passage: ";
  r = vorlan({"reindex", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ids().at("tool.go"), second.at("tool.go"));
  EXPECT_EQ(store().table_identity("app")->doc_prefix, "passage: ");

  r = vorlan({"forget", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(data_.path() / "lancedb" / "app.lance"));
}

TEST_F(SemanticCli, AFailedStageLeavesTheIndexPublished) {
  write_repo();
  // No vector store can be made where a file stands.
  vorlan::testing::put_file(data_.path() / "lancedb", "in the way");
  ProcessResult r = vorlan({"index", repo_.path().string(), "--slug", "app", "--no-scip"});
  // The failed stage costs neither the exit code nor the normal output line. It shows only as a
  // warning and as a missing semantic_indexed_at.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  EXPECT_NE(r.err.find("warning: semantic indexing failed (index still published): "), std::string::npos) << r.err;
  EXPECT_FALSE(row()->semantic_indexed_at.has_value());
  EXPECT_TRUE(fs::exists(data_.path() / "scip" / "local" / "app"));
}

// A table that cannot be read is rebuilt by the next run with the semantic
// stage, which says so in one warning line, as for a damaged snapshot.
TEST_F(SemanticCli, ADamagedTableIsRebuiltByTheNextRun) {
  write_repo();
  ASSERT_EQ(vorlan({"index", repo_.path().string(), "--slug", "app", "--no-scip"}).exit_code, 0);
  const fs::path table = data_.path() / "lancedb" / "app.lance";
  // The damages are applied in order to one table, each to what the previous round rebuilt. The
  // last puts a plain file where the directory was, so the rebuild must also replace a path of the
  // wrong kind.
  struct Damage {
    std::string what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"rows overwritten", [&] { vorlan::testing::put_file(table / "rows.sqlite", std::string(8192, 'x')); }},
      {"rows truncated",
       [&] { fs::resize_file(table / "rows.sqlite", fs::file_size(table / "rows.sqlite") / 2); }},
      {"rows missing", [&] { fs::remove(table / "rows.sqlite"); }},
      {"not a directory",
       [&] {
         fs::remove_all(table);
         vorlan::testing::put_file(table, "x");
       }},
  };
  const std::string warning = "warning: the vector table of app cannot be read (";
  for (const Damage& d : damages) {
    d.apply();
    ProcessResult r = vorlan({"reindex", "app"});
    ASSERT_EQ(r.exit_code, 0) << d.what << r.err;
    std::size_t count = 0;
    // Searching again from at + 1 steps past the match just counted, so a warning printed twice
    // would give 2 and fail.
    for (std::size_t at = r.err.find(warning); at != std::string::npos; at = r.err.find(warning, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << d.what << r.err;
    EXPECT_NE(r.err.find(") \xe2\x80\x94 rebuilding it in full\n"), std::string::npos) << d.what << r.err;
    EXPECT_EQ(r.err.find("semantic indexing failed"), std::string::npos) << d.what << r.err;
    // Whole again: its rows read and its vectors searched.
    const auto rows = store().rows_by_path("app");
    ASSERT_EQ(rows.size(), 2u) << d.what;
    const Row& any = rows.front().second.front();
    // A stored vector is its own nearest neighbour, so searching with it at limit 1 must return
    // the same chunk. This proves the vectors usable, not just the rows readable.
    const std::vector<Row> hits = store().search("app", any.vector, 1);
    ASSERT_EQ(hits.size(), 1u) << d.what;
    EXPECT_EQ(hits.front().chunk_id, any.chunk_id) << d.what;
  }
  // A whole table is reused without a word.
  ProcessResult r = vorlan({"reindex", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
}

TEST_F(SemanticCli, TheOfferDeclinesInstallsAndRemembers) {
  write_repo();
  const fs::path extra = data_.path() / "installed" / "libvorlan_semantic_extra.so";
  // Nothing exists at this path yet, so the extra counts as missing until an installer script
  // copies it there. Each later step relies on the state left by the one before.
  env_["VORLAN_SEMANTIC_EXTRA"] = extra.string();
  const std::vector<std::string> index = {"index", repo_.path().string(), "--slug", "app", "--no-scip"};
  const std::string question = "Install semantic search support for this repo? [y/N] ";

  // Not at a terminal: no question.
  ProcessResult r = vorlan(index);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");

  // A failing installer: the warning, nothing recorded, asked again.
  make_script(bin_.path(), "vorlan-extras", "exit 1\n");
  // The installer runs for this answer, so surrounding blanks and letter case do not matter.
  r = at_terminal(index, "  YES \n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(question), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: semantic extra install failed \xe2\x80\x94 index completed without semantic; tried: "
                       "vorlan-extras install --prefix "),
            std::string::npos)
      << r.out;
  // A failed install is not a refusal: were it recorded as one, the next run would not ask.
  EXPECT_FALSE(row()->semantic_declined);

  // An installer that puts the extra in place: the stage runs alone.
  make_script(bin_.path(), "vorlan-extras",
              "mkdir -p " + extra.parent_path().string() + " && cp " + built_extra().string() + " " + extra.string() + "\n");
  r = at_terminal(index, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("semantic: "), std::string::npos) << r.out;
  EXPECT_TRUE(row()->semantic_indexed_at.has_value());
  EXPECT_EQ(ids().size(), 2u);

  // Installed now: no question. Missing again and declined: remembered.
  r = at_terminal(index, "y\n");
  EXPECT_EQ(r.out.find(question), std::string::npos) << r.out;
  // Removed only after the run above has shown that a present extra suppresses the question.
  fs::remove(extra);
  r = at_terminal(index, "n\n");
  EXPECT_NE(r.out.find(question), std::string::npos) << r.out;
  EXPECT_TRUE(row()->semantic_declined);
  // The answer typed is yes, so only the recorded refusal can explain that no question appears.
  r = at_terminal(index, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find(question), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlan::semantic
