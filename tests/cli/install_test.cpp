// The installed program without its checkout: vorlan installed under a
// scratch prefix the way setup.sh installs it (cmake --install, then
// tools/install-tools.sh), then run where the source and build trees are
// hidden (a private mount namespace lays empty directories over them), still
// indexes a Python and a TypeScript repository with real SCIP data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;

const fs::path SOURCE = VORLAN_SOURCE_DIR;
const fs::path BUILD = VORLAN_BINARY_DIR;
// The system's own programs (git, node, sh), none of vorlan's.
const std::string SYSTEM_PATH = "/usr/bin:/bin";

ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ProcessOptions o;
  o.env = env;
  // The installed program finds its own semantic extra, not one the suite names.
  o.unset_env = {"VORLAN_SEMANTIC_EXTRA"};
  o.input = "";
  return run_process(argv, o);
}

// Runs argv with the source and build trees hidden; none when this machine
// cannot make a private mount namespace.
std::optional<ProcessResult> run_without_checkout(std::vector<std::string> argv,
                                                  const std::map<std::string, std::string>& env) {
  const std::string hide = "mount -t tmpfs tmpfs \"$1\" && mount -t tmpfs tmpfs \"$2\" && shift 2 && exec \"$@\"";
  std::vector<std::string> wrapped = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", hide, "sh",
                                      BUILD.string(), SOURCE.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  if (!run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", hide, "sh", BUILD.string(),
            SOURCE.string(), "true"},
           {{"PATH", SYSTEM_PATH}})
           .ok())
    return std::nullopt;
  return run(wrapped, env);
}

// Installs vorlan under `prefix` as setup.sh does: cmake --install, then the
// indexers with tools/install-tools.sh.
void install_under(const fs::path& prefix) {
  ProcessResult r = run({"cmake", "--install", BUILD.string(), "--prefix", prefix.string()}, {{"PATH", SYSTEM_PATH}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  r = run({(SOURCE / "tools" / "install-tools.sh").string()}, {{"PATH", SYSTEM_PATH}, {"PREFIX", prefix.string()}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
}

// The first column of every row `sql` gives on the live snapshot of `slug`.
std::vector<std::string> live_column(const fs::path& data, const std::string& slug, const std::string& sql) {
  const fs::path dir = config::index_dir(slug, data);
  sqlite::Connection db(dir / read_file(dir / "current"), sqlite::OpenMode::ReadOnly);
  std::vector<std::string> out;
  for (const auto& row : vorlan::testing::query_rows(db, sql)) out.push_back(std::get<std::string>(row[0]));
  return out;
}

TEST(Installed, IndexesWithRealScipWithoutTheCheckout) {
  if (!fs::exists(SOURCE / "deps" / "node_modules" / "@sourcegraph" / "scip-python"))
    GTEST_SKIP() << "scip-typescript / scip-python not installed (run ./setup.sh --deps-only)";
  vorlan::TempDir scratch("vorlan-install-");
  const fs::path prefix = scratch.path() / "prefix";
  const fs::path data = scratch.path() / "data";
  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(tmp);

  ASSERT_NO_FATAL_FAILURE(install_under(prefix));
  EXPECT_TRUE(fs::exists(prefix / "share" / "vorlan" / "dashboard_assets" / "index.html"));

  GitRepo python, typescript;
  python.write("shapes/circle.py", "import math\n\n\nclass Circle:\n    def area(self, r):\n        return math.pi * r\n");
  python.write("main.py", "from shapes.circle import Circle\n\nprint(Circle().area(2))\n");
  python.commit_all();
  typescript.write("tsconfig.json", R"({"compilerOptions": {"strict": true}, "include": ["src"]})");
  typescript.write("src/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
  typescript.write("src/box.ts", "import { add } from './math';\nexport const total = add(1, 2);\n");
  typescript.commit_all();

  const std::map<std::string, std::string> env = {{"PATH", (prefix / "bin").string() + ":" + SYSTEM_PATH},
                                                  {"VORLAN_DATA_DIR", data.string()},
                                                  {"TMPDIR", tmp.string()}};
  for (const auto& [repo, slug] : {std::pair{&python, "py"}, {&typescript, "ts"}}) {
    std::optional<ProcessResult> indexed = run_without_checkout(
        {(prefix / "bin" / "vorlan").string(), "index", repo->path().string(), "--slug", slug, "--no-semantic"}, env);
    if (!indexed) GTEST_SKIP() << "no private mount namespace here (unshare --user --mount failed)";
    ASSERT_TRUE(indexed->ok()) << slug << ": " << indexed->out << indexed->err;
    EXPECT_EQ(indexed->err, "") << slug;
    registry::Registry reg(data / "registry.db");
    auto row = reg.get(slug);
    ASSERT_TRUE(row) << slug;
    EXPECT_EQ(row->scip_state, "available") << slug << ": " << row->scip_failure_stderr.value_or("");
    EXPECT_EQ(row->status, "indexed") << slug;
  }
  // SCIP documents, and the syntax baseline from the installed grammars.
  const std::string docs = "SELECT relative_path FROM documents ORDER BY relative_path";
  const std::string symbols = "SELECT name FROM syntax_symbols ORDER BY name";
  EXPECT_EQ(live_column(data, "py", docs), (std::vector<std::string>{"main.py", "shapes/circle.py"}));
  EXPECT_EQ(live_column(data, "py", symbols), (std::vector<std::string>{"Circle", "area"}));
  EXPECT_EQ(live_column(data, "ts", docs), (std::vector<std::string>{"src/box.ts", "src/math.ts"}));
  EXPECT_EQ(live_column(data, "ts", symbols), (std::vector<std::string>{"add"}));
  EXPECT_TRUE(fs::exists(data / ".zoekt" / "py_v16.00000.zoekt"));
}

// A user who follows the program's words gets semantic search with nothing
// but the installation: the skip notice names `vorlan-extras install
// semantic`, which installs the extra from the prefix itself (the source and
// build trees hidden), and the next run embeds with a local model folder.
TEST(Installed, SemanticExtraInstallsFromThePrefixAlone) {
  vorlan::TempDir scratch("vorlan-install-semantic-");
  const fs::path prefix = scratch.path() / "prefix";
  const fs::path data = scratch.path() / "data";
  const fs::path model = scratch.path() / "model";
  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(tmp);
  ASSERT_NO_FATAL_FAILURE(install_under(prefix));
  const fs::path extra = prefix / "lib" / "vorlan" / "extras" / "libvorlan_semantic_extra.so";
  EXPECT_FALSE(fs::exists(extra)) << "the extra is installed only when asked for";
  ProcessResult r = run({(BUILD / "bin" / "write_tiny_model").string(), model.string()}, {{"PATH", SYSTEM_PATH}});
  ASSERT_TRUE(r.ok()) << r.out << r.err;

  GitRepo repo;
  repo.write("shapes.py", "class Circle:\n    def area(self, r):\n        return 3.14 * r * r\n");
  repo.commit_all();
  const std::map<std::string, std::string> env = {{"PATH", (prefix / "bin").string() + ":" + SYSTEM_PATH},
                                                  {"VORLAN_DATA_DIR", data.string()},
                                                  {"VORLAN_EMBEDDING_MODEL", model.string()},
                                                  {"HF_HUB_OFFLINE", "1"},
                                                  {"TMPDIR", tmp.string()}};
  std::optional<ProcessResult> without = run_without_checkout(
      {(prefix / "bin" / "vorlan").string(), "index", repo.path().string(), "--slug", "app", "--no-scip"}, env);
  if (!without) GTEST_SKIP() << "no private mount namespace here (unshare --user --mount failed)";
  ASSERT_TRUE(without->ok()) << without->out << without->err;
  const std::string notice = "semantic indexing skipped \xe2\x80\x94 install vorlan-mcp[semantic] (";
  const std::size_t at = without->err.find(notice);
  ASSERT_NE(at, std::string::npos) << without->err;
  const std::size_t from = at + notice.size();
  const std::string named = without->err.substr(from, without->err.find(')', from) - from);
  ASSERT_EQ(named, "vorlan-extras install semantic") << without->err;

  // The command as the notice names it, found on PATH.
  std::optional<ProcessResult> install = run_without_checkout({"vorlan-extras", "install", "semantic"}, env);
  ASSERT_TRUE(install);
  ASSERT_TRUE(install->ok()) << install->out << install->err;
  EXPECT_EQ(install->out, "installed the semantic extra: " + extra.string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(extra));

  std::optional<ProcessResult> with =
      run_without_checkout({(prefix / "bin" / "vorlan").string(), "reindex", "app"}, env);
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->ok()) << with->out << with->err;
  EXPECT_EQ(with->err.find("skipped"), std::string::npos) << with->err;
  EXPECT_NE(with->err.find("semantic: "), std::string::npos) << with->err;
  EXPECT_TRUE(fs::is_directory(data / "lancedb" / "app.lance"));
  registry::Registry reg(data / "registry.db");
  EXPECT_TRUE(reg.get("app")->semantic_indexed_at.has_value());
}

}  // namespace
}  // namespace vorlan::cli
