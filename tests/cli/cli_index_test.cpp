// End to end: the built `vorlan` program indexing real git repositories with
// the real scip-typescript / scip-python, the scip converter and the
// zoekt-git-index stand-in, each test in a fresh data directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;
using vorlan::testing::ended_within;
using vorlan::testing::pid_written_to;
using vorlan::testing::put_file;

const std::string SKIP_LINE =
    "semantic indexing skipped \xe2\x80\x94 install vorlan-mcp[semantic] (vorlan-extras install semantic), or "
    "`./setup.sh --semantic` in a source checkout\n";

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

fs::path vorlan_binary() { return fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan"; }
fs::path deps_bin() { return fs::path(VORLAN_SOURCE_DIR) / "deps" / "node_modules" / ".bin"; }

bool have_node_indexers() { return fs::exists(deps_bin() / "scip-typescript") && fs::exists(deps_bin() / "scip-python"); }

class CliIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_node_indexers()) GTEST_SKIP() << "scip-typescript / scip-python not installed (run ./setup.sh)";
  }

  vorlan::TempDir data_{"vorlan-cli-data-"};
  vorlan::TempDir fakes_{"vorlan-cli-fakes-"};
  vorlan::TempDir tmp_{"vorlan-cli-tmp-"};

  std::string path_value() const {
    const char* inherited = std::getenv("PATH");
    return fakes_.path().string() + ":" + (fs::path(VORLAN_BINARY_DIR) / "bin").string() + ":" +
           deps_bin().string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e = {
        {"VORLAN_DATA_DIR", data_.path().string()}, {"PATH", path_value()}, {"TMPDIR", tmp_.path().string()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  CliRun vorlan(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
    args.insert(args.begin(), vorlan_binary().string());
    ProcessOptions o;
    o.env = env(extra);
    o.unset_env = {"VORLAN_FALLBACK_SEARCH_ONLY"};
    o.input = "";
    ProcessResult r = run_process(args, o);
    return {r.exit_code, r.out, r.err};
  }

  // Starts vorlan with `args` under the fixture's environment without
  // waiting and returns its pid. `in_child` runs in the child before the
  // program starts (to redirect its output or give it a terminal); it may
  // only make system calls.
  pid_t fork_vorlan(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
                    const std::function<void()>& in_child) const {
    args.insert(args.begin(), vorlan_binary().string());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env(extra)) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (in_child) in_child();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Starts vorlan with `args` without waiting; `quiet` sends its output to
  // /dev/null. Returns its pid.
  pid_t start_vorlan(std::vector<std::string> args, bool quiet = false,
                     const std::map<std::string, std::string>& extra = {}) const {
    return fork_vorlan(std::move(args), extra, [quiet] {
      if (!quiet) return;
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    });
  }

  // A stand-in placed before the real tools on PATH.
  void fake(const std::string& name, const std::string& body) const {
    put_file(fakes_.path() / name, "#!/bin/sh\n" + body);
    fs::permissions(fakes_.path() / name, fs::perms::owner_all);
  }

  std::optional<registry::RegisteredRepo> row(const std::string& slug) const {
    registry::Registry r(data_.path() / "registry.db");
    return r.get(slug);
  }
  fs::path index_dir(const std::string& slug) const { return config::index_dir(slug, data_.path()); }
  std::string pointer(const std::string& slug) const { return read_file(index_dir(slug) / "current"); }
  std::set<std::string> published(const std::string& slug) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(index_dir(slug))) names.insert(e.path().filename().string());
    return names;
  }
  std::vector<std::string> scratch_dirs() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("vorlan-index-", 0) == 0) v.push_back(e.path().string());
    return v;
  }

  static void typescript_repo(const GitRepo& repo) {
    repo.write("package.json", R"({"name": "demo-app", "version": "1.0.0"})");
    repo.write("tsconfig.json", R"({"compilerOptions": {"strict": true}, "include": ["src"]})");
    repo.write("src/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    repo.write("src/box.ts",
               "import { add } from './math';\nexport class Box {\n  total(): number {\n    return add(1, 2);\n  }\n}\n");
    repo.commit_all("init");
  }
};

TEST_F(CliIndex, TypeScriptRepoIsIndexedPublishedAndRecorded) {
  GitRepo repo;
  typescript_repo(repo);
  const std::string sha = repo.git({"rev-parse", "HEAD"});

  CliRun r = vorlan({"index", repo.path().string(), "--slug", "Demo App"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed demo-app\n");
  EXPECT_EQ(r.err, SKIP_LINE);

  // The pointer names a snapshot with its metadata beside it, nothing else.
  const std::string name = pointer("demo-app");
  ASSERT_TRUE(std::regex_match(name, std::regex("index-" + sha.substr(0, 40) + "-[0-9a-f]{32}\\.db"))) << name;
  const std::string generation = name.substr(6 + 41, 32);
  EXPECT_EQ(published("demo-app"), (std::set<std::string>{"current", name, name.substr(0, name.size() - 3) + ".metadata.json"}));
  const std::string meta = read_file(index_dir("demo-app") / (name.substr(0, name.size() - 3) + ".metadata.json"));
  EXPECT_TRUE(std::regex_match(
      meta, std::regex("\\{\"project\": \"local\", \"repo\": \"demo-app\", \"branch\": \"head\", \"commit_sha\": \"" +
                       sha.substr(0, 40) +
                       "\", \"published_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00\", "
                       "\"generation\": \"" +
                       generation + "\", \"source_hash\": \"[0-9a-f]{64}\"\\}")))
      << meta;

  // The snapshot holds the converter tables and the syntax tables with facts.
  {
    sqlite::Connection c(index_dir("demo-app") / name, sqlite::OpenMode::ReadOnly);
    for (const char* t : {"documents", "chunks", "mentions", "syntax_files", "syntax_symbols", "vorlan_snapshot"})
      EXPECT_TRUE(c.has_table(t)) << t;
    auto st = c.prepare("SELECT COUNT(*) FROM syntax_symbols WHERE name IN ('add', 'Box', 'total')");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), 3);
  }

  auto row = this->row("demo-app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, fs::canonical(repo.path()).string());
  EXPECT_EQ(row->status, "indexed");
  EXPECT_EQ(row->language, "typescript");
  EXPECT_EQ(row->commit_sha, sha.substr(0, 40));
  EXPECT_EQ(row->scip_state, "available");
  EXPECT_TRUE(row->scip_enabled);
  EXPECT_FALSE(row->status_reason);
  EXPECT_EQ(row->tracked_files, 4);

  // The package graph knows the repository's own package.
  {
    sqlite::Connection c(data_.path() / "registry.db", sqlite::OpenMode::ReadOnly);
    auto st = c.prepare("SELECT name FROM packages WHERE repo = 'demo-app'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "demo-app");
  }
  EXPECT_TRUE(scratch_dirs().empty());

  // An immediate reindex publishes a new generation and retires the old one.
  r = vorlan({"reindex", "demo-app", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed demo-app\n");
  EXPECT_EQ(r.err, "");
  const std::string second = pointer("demo-app");
  EXPECT_NE(second, name);
  EXPECT_EQ(published("demo-app").size(), 3u);
  EXPECT_TRUE(published("demo-app").count(second));
}

TEST_F(CliIndex, PythonRepoUsesScipPython) {
  GitRepo repo;
  repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n\n\nclass Box:\n    def total(self):\n        return add(1, 2)\n");
  // scip-python follows a tracked link out of the repository: nothing from
  // there may be published.
  put_file(tmp_.path() / "outside" / "inner" / "secret.py", "def outside():\n    return 1\n");
  fs::create_directory_symlink(tmp_.path() / "outside", repo.path() / "link_out");
  repo.commit_all("init");
  CliRun r = vorlan({"index", repo.path().string(), "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string slug = repo.path().filename().string();
  EXPECT_EQ(r.out, "indexed " + config::repo_slug(slug) + "\n");
  auto row = this->row(config::repo_slug(slug));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->language, "python");
  EXPECT_EQ(row->scip_state, "available");
  EXPECT_EQ(row->status, "indexed");
  sqlite::Connection db(index_dir(config::repo_slug(slug)) / pointer(config::repo_slug(slug)),
                        sqlite::OpenMode::ReadOnly);
  sqlite::Statement docs = db.prepare("SELECT relative_path FROM documents");
  std::vector<std::string> paths;
  while (docs.step()) paths.push_back(docs.column_text(0));
  EXPECT_EQ(paths, std::vector<std::string>{"pkg/core.py"});
  sqlite::Statement symbols = db.prepare("SELECT count(*) FROM global_symbols WHERE symbol LIKE '%outside%'");
  ASSERT_TRUE(symbols.step());
  EXPECT_EQ(symbols.column_int(0), 0);
}

TEST_F(CliIndex, ScipChoiceIsPersistedAndReusedByReindex) {
  GitRepo repo;
  typescript_repo(repo);
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(row("app")->scip_state, "disabled");
  EXPECT_FALSE(row("app")->scip_enabled);
  EXPECT_EQ(row("app")->status, "indexed");
  {
    sqlite::Connection c(index_dir("app") / pointer("app"), sqlite::OpenMode::ReadOnly);
    EXPECT_FALSE(c.has_table("documents"));
    auto st = c.prepare("SELECT scip_state FROM vorlan_snapshot");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "disabled");
  }
  // No flag keeps the persisted choice; --scip replaces it.
  ASSERT_EQ(vorlan({"reindex", "app", "--no-semantic"}).status, 0);
  EXPECT_EQ(row("app")->scip_state, "disabled");
  ASSERT_EQ(vorlan({"reindex", "app", "--scip", "--no-semantic"}).status, 0);
  EXPECT_EQ(row("app")->scip_state, "available");
  EXPECT_TRUE(row("app")->scip_enabled);
}

TEST_F(CliIndex, RepoWithoutScipLanguageIsIndexedAsUnsupported) {
  GitRepo repo;
  repo.write("main.go", "package main\n\nfunc main() {}\n");
  repo.write("tool.sh", "run() { echo hi; }\n");
  repo.commit_all("init");
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "gotool", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto row = this->row("gotool");
  EXPECT_EQ(row->language, registry::UNKNOWN_LANGUAGE);
  EXPECT_EQ(row->scip_state, "unsupported");
  EXPECT_EQ(row->status, "indexed");
}

// Run from another repository's git hook, git's location variables point
// there; every git-reading child must still read the repository it was given.
TEST_F(CliIndex, GitLocationVariablesOfTheCallerAreIgnored) {
  GitRepo repo, other;
  repo.write("main.go", "package main\n\nfunc main() {}\n");
  repo.commit_all("init");
  other.write("a.go", "package a\n");
  other.write("b.go", "package b\n");
  other.commit_all("other");
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "hooked", "--no-semantic"},
                    {{"GIT_DIR", (other.path() / ".git").string()}, {"GIT_WORK_TREE", other.path().string()},
                     {"GIT_INDEX_FILE", (other.path() / ".git" / "index").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(data_.path() / ".zoekt" / "hooked_v16.00000.zoekt"));
  auto row = this->row("hooked");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->commit_sha, repo.git({"rev-parse", "HEAD"}).substr(0, 40));
}

TEST_F(CliIndex, FailingScipDegradesButPublishes) {
  GitRepo repo;
  typescript_repo(repo);
  fake("scip-typescript", "echo 'tsc exploded' >&2\necho 'second line' >&2\nexit 3\n");
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "app", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  auto row = this->row("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "degraded");
  EXPECT_EQ(row->scip_state, "failed");
  ASSERT_TRUE(row->scip_failure_reason);
  EXPECT_EQ(row->status_reason, row->scip_failure_reason);
  EXPECT_EQ(row->scip_failed_at_sha, repo.git({"rev-parse", "HEAD"}).substr(0, 40));
  ASSERT_TRUE(row->scip_failure_stderr);
  EXPECT_NE(row->scip_failure_stderr->find("second line"), std::string::npos);
  EXPECT_EQ(r.err, "warning: app: SCIP enrichment failed \xe2\x80\x94 " + *row->scip_failure_reason +
                       ". The syntax baseline and search were still published (exit-0 degraded).\n");
  sqlite::Connection c(index_dir("app") / pointer("app"), sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(c.has_table("syntax_symbols"));
  EXPECT_FALSE(c.has_table("documents"));
}

TEST_F(CliIndex, ScipWithoutPositionsIsPartial) {
  GitRepo repo;
  typescript_repo(repo);
  // The converter runs, but its database keeps no occurrence blobs.
  const std::string real = (fs::path(VORLAN_BINARY_DIR) / "bin" / "scip").string();
  fake("scip", "'" + real + "' \"$@\" || exit $?\n"
               "if [ \"$1\" = expt-convert ]; then sqlite3 \"$3\" 'DELETE FROM chunks' || exit 1; fi\n");
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "app", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  EXPECT_EQ(r.err, "warning: app published with symbols but no navigable positions (chunks/mentions empty) "
                   "\xe2\x80\x94 per-file navigation will return no results. Check that the indexer emits "
                   "occurrence ranges and that scip is >= v0.9.0.\n");
  auto row = this->row("app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, registry::PARTIAL_STATUS);
  EXPECT_FALSE(row->status_reason);
  EXPECT_EQ(row->scip_state, "available");
  EXPECT_FALSE(row->scip_failure_reason);
  sqlite::Connection c(index_dir("app") / pointer("app"), sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(c.has_table("documents"));
  EXPECT_TRUE(c.has_table("syntax_symbols"));
  auto st = c.prepare("SELECT scip_state FROM vorlan_snapshot");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "available");
}

TEST_F(CliIndex, FailingZoektFailsTheRunAndKeepsThePreviousSnapshotLive) {
  GitRepo repo;
  typescript_repo(repo);
  ASSERT_EQ(vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"}).status, 0);
  const std::string live = pointer("app");

  fake("zoekt-git-index", "echo 'shard writer broke' >&2\nexit 1\n");
  CliRun r = vorlan({"reindex", "app", "--no-semantic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: zoekt-git-index failed", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("shard writer broke"), std::string::npos) << r.err;
  EXPECT_EQ(pointer("app"), live);
  auto row = this->row("app");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->status_origin, registry::ORIGIN_FAILED_HARD);
  EXPECT_EQ(row->status_reason, r.err.substr(7, r.err.find('\n') - 7));
  EXPECT_EQ(row->status_stderr.value_or("") + "\n", r.err.substr(7));
  EXPECT_TRUE(scratch_dirs().empty());
}

TEST_F(CliIndex, RefusalsPrintOneErrorLineAndRecordNothing) {
  vorlan::TempDir plain{"vorlan-cli-plain-"};
  CliRun r = vorlan({"index", plain.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  GitRepo empty;
  r = vorlan({"index", empty.path().string(), "--slug", "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" has no commits yet (git rev-parse HEAD: "), std::string::npos) << r.err;

  r = vorlan({"reindex", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no such repo: nobody\n");
  r = vorlan({"reindex", "..."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  r = vorlan({"index", "/", "--slug", "///"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  // Paths that cannot even be resolved.
  r = vorlan({"index", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: '' is not a git repository (empty path)\n");
  const std::string too_long = "/" + std::string(5000, 'a');
  r = vorlan({"index", too_long});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + too_long + " is not a git repository (File name too long)\n");

  registry::Registry reg(data_.path() / "registry.db");
  EXPECT_TRUE(reg.list().empty());
  reg.close();

  // A second slug for a registered path, and a busy lock.
  GitRepo repo;
  typescript_repo(repo);
  ASSERT_EQ(vorlan({"index", repo.path().string(), "--slug", "one", "--no-scip", "--no-semantic"}).status, 0);
  r = vorlan({"index", repo.path().string(), "--slug", "two", "--no-semantic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + fs::canonical(repo.path()).string() +
                       " is already indexed as 'one'. One slug per repo \xe2\x80\x94 run `vorlan forget one` first, "
                       "or reindex that slug instead.\n");
  EXPECT_FALSE(row("two"));
  {
    auto lock = jobs::build_lock("one", data_.path());
    r = vorlan({"reindex", "one"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: another index is already running for 'one'\n");
  }
  EXPECT_EQ(row("one")->status, "indexed");
}

// True when process `pid` sleeps with no child of its own: an index run
// before its capture does that only in SQLite's wait for a busy lock (its
// waits for git have a child).
bool waits_on_a_lock(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::optional<std::string> wchan = read_file_if_exists(proc + "/wchan");
  const std::optional<std::string> children = read_file_if_exists(proc + "/task/" + std::to_string(pid) + "/children");
  return wchan == "hrtimer_nanosleep" && children && strip(*children).empty();
}

// `vorlan index R & vorlan index R --slug other`: the two runs hold different
// build locks, so only the registry can keep the second from registering the
// same repository. The first run is held after it has read the registry's rows
// and before it records itself (at the language detection's `git ls-files`);
// the second starts meanwhile and is let go when it has either passed its own
// read (the race) or waits for the registry's lock.
TEST_F(CliIndex, OneRepositoryNeverGetsTwoSlugsFromConcurrentRuns) {
  GitRepo repo;
  typescript_repo(repo);
  const std::string git = std::string(strip(vorlan::testing::run_cmd({"sh", "-c", "command -v git"}).out));
  ASSERT_FALSE(git.empty());
  const fs::path gate = tmp_.path() / "gate";
  fs::create_directories(gate);
  fake("git",
       "case \" $* \" in\n"
       "*' ls-files '*)\n"
       "  if [ -n \"$HOLD_AT\" ] && mkdir \"$HOLD_AT/held\" 2>/dev/null; then\n"
       "    : > \"$HOLD_AT/reached\"\n"
       "    while [ ! -e \"$HOLD_AT/release\" ]; do sleep 0.02; done\n"
       "  fi\n"
       "  if [ -n \"$NOTE_AT\" ]; then : > \"$NOTE_AT/passed\"; fi ;;\n"
       "esac\n"
       "exec '" + git + "' \"$@\"\n");
  const pid_t a = start_vorlan({"index", repo.path().string(), "--no-scip", "--no-semantic"}, true,
                               {{"HOLD_AT", gate.string()}});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status_a = 0, status_b = 0;
  while (!fs::exists(gate / "reached")) {
    ASSERT_EQ(::waitpid(a, &status_a, WNOHANG), 0) << "the first run ended before its language detection";
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t b = start_vorlan({"index", repo.path().string(), "--slug", "other", "--no-scip", "--no-semantic"},
                               true, {{"NOTE_AT", gate.string()}});
  bool b_ended = false;
  while (!fs::exists(gate / "passed") && !waits_on_a_lock(b)) {
    if (::waitpid(b, &status_b, WNOHANG) == b) {
      b_ended = true;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  put_file(gate / "release", "");
  ASSERT_EQ(::waitpid(a, &status_a, 0), a);
  if (!b_ended) ASSERT_EQ(::waitpid(b, &status_b, 0), b);
  ASSERT_TRUE(WIFEXITED(status_a) && WIFEXITED(status_b));
  EXPECT_EQ(WEXITSTATUS(status_a), 0);
  EXPECT_EQ(WEXITSTATUS(status_b), 1);
  EXPECT_FALSE(fs::exists(gate / "passed")) << "the second run read the registry while the first was not recorded";
  registry::Registry reg(data_.path() / "registry.db");
  EXPECT_EQ(reg.list().size(), 1u);
}

// The previous snapshot only feeds reuse: when it cannot be read the run says
// so in one warning line and rebuilds in full.
TEST_F(CliIndex, DamagedPreviousSnapshotWarnsAndRebuilds) {
  GitRepo repo;
  typescript_repo(repo);
  const std::vector<std::string> run = {"index", repo.path().string(), "--slug", "app", "--no-scip",
                                        "--no-semantic"};
  ASSERT_EQ(vorlan(run).status, 0);
  const std::string warning = "warning: the previous snapshot of app cannot be read (";
  struct Damage {
    std::string what;
    std::function<void()> apply;
  };
  const std::vector<Damage> damages = {
      {"truncated",
       [&] {
         const fs::path db = index_dir("app") / pointer("app");
         fs::resize_file(db, fs::file_size(db) / 2);
       }},
      {"overwritten", [&] { put_file(index_dir("app") / pointer("app"), std::string(8192, 'x')); }},
      // Readable where the capture looks, damaged where only the check does:
      // the run goes ahead with it, then rebuilds without it.
      {"an index's root moved",
       [&] {
         sqlite::Connection c(index_dir("app") / pointer("app"), sqlite::OpenMode::ReadWrite);
         c.exec("PRAGMA writable_schema = ON");
         c.exec("UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = "
                "'syntax_files') WHERE name = 'syntax_symbols_name'");
       }},
      {"pointer not UTF-8", [&] { put_file(index_dir("app") / "current", "index-\xff.db"); }},
      {"pointer names the metadata",
       [&] {
         std::string name = pointer("app");
         put_file(index_dir("app") / "current", name.substr(0, name.size() - 3) + ".metadata.json");
       }},
      // No rename replaces a directory: publication must clear it first.
      {"pointer is a directory",
       [&] {
         fs::remove(index_dir("app") / "current");
         put_file(index_dir("app") / "current" / "stray", "x");
       }},
      {"pointer is a FIFO",
       [&] {
         fs::remove(index_dir("app") / "current");
         ASSERT_EQ(::mkfifo((index_dir("app") / "current").c_str(), 0644), 0);
       }},
  };
  for (const Damage& d : damages) {
    d.apply();
    CliRun r = vorlan(run);
    EXPECT_EQ(r.status, 0) << d.what << ": " << r.err;
    EXPECT_EQ(r.out, "indexed app\n") << d.what;
    std::size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << d.what << ": " << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << d.what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << d.what << ": " << r.err;
    EXPECT_EQ(row("app")->status, "indexed") << d.what;
    sqlite::Connection live(index_dir("app") / pointer("app"), sqlite::OpenMode::ReadOnly);
    sqlite::Statement count = live.prepare("SELECT count(*) FROM syntax_symbols");
    ASSERT_TRUE(count.step());
    EXPECT_GT(count.column_int(0), 0) << d.what;
  }
}

// A partial clone that lacks a blob: the search shards leave that file out
// and the run publishes as it did before the shards existed.
TEST_F(CliIndex, PartialCloneLackingABlobIsIndexed) {
  GitRepo origin;
  typescript_repo(origin);
  origin.write("assets/large.ts", "export const large = `" + std::string(4096, 'x') + "`;\n");
  origin.commit_all("large");
  const fs::path clone = tmp_.path() / "clone";
  vorlan::testing::partial_clone(origin, clone);
  CliRun r = vorlan({"index", clone.string(), "--slug", "app", "--no-scip", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "indexed app\n");
  EXPECT_EQ(r.err.find("stoll"), std::string::npos) << r.err;
  EXPECT_EQ(row("app")->status, "indexed");
  EXPECT_TRUE(fs::exists(data_.path() / ".zoekt" / "app_v16.00000.zoekt"));
}

// A sparse partial clone, as `git clone --filter=blob:none --sparse` makes
// it, has the blobs of its work tree only. With its origin gone the run still
// publishes: the files outside the checkout are no deletions, and the search
// leaves out each file whose blob is absent, naming it. With the origin back
// the run fetches nothing. Two checkouts: the top level only, and a cone that
// leaves sources of the syntax baseline outside.
TEST_F(CliIndex, SparsePartialCloneIsIndexedWithoutItsOrigin) {
  GitRepo origin;
  typescript_repo(origin);
  origin.write("web/page.ts", "export const page = 1;\n");
  origin.write("docs/guide.md", "# guide\n");
  origin.commit_all("more");
  struct Case {
    std::string slug;
    std::vector<std::string> cone;
    std::vector<std::string> outside;
    std::set<std::string> extracted;
  };
  const std::vector<Case> cases = {
      {"top", {}, {"docs/guide.md", "src/box.ts", "src/math.ts", "web/page.ts"}, {}},
      {"cone", {"src"}, {"docs/guide.md", "web/page.ts"}, {"src/box.ts", "src/math.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    vorlan::testing::SparseClone clone(origin, c.cone);
    const std::set<std::string> absent = clone.absent();
    ASSERT_EQ(absent.size(), c.outside.size());
    std::string warnings;
    for (const std::string& path : c.outside)
      warnings += "warning: " + c.slug + ": search leaves out " + path + " \xe2\x80\x94 its blob is not in this clone\n";

    clone.take_origin_away();
    CliRun r = vorlan({"index", clone.path().string(), "--slug", c.slug, "--no-scip", "--no-semantic"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "indexed " + c.slug + "\n");
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(row(c.slug)->status, "indexed");
    EXPECT_EQ(row(c.slug)->tracked_files, 6);

    sqlite::Connection live(index_dir(c.slug) / pointer(c.slug), sqlite::OpenMode::ReadOnly);
    std::set<std::string> extracted, left_outside;
    for (const auto& rowv : vorlan::testing::query_rows(live, "SELECT file_path, state, reason FROM syntax_files")) {
      const std::string path = std::get<std::string>(rowv[0]);
      if (std::get<std::string>(rowv[1]) == "parsed") extracted.insert(path);
      if (std::holds_alternative<std::string>(rowv[2]) && std::get<std::string>(rowv[2]) == "outside the sparse checkout")
        left_outside.insert(path);
    }
    EXPECT_EQ(extracted, c.extracted);
    EXPECT_EQ(left_outside, std::set<std::string>(c.outside.begin(), c.outside.end()));

    clone.bring_origin_back();
    r = vorlan({"reindex", c.slug, "--no-semantic"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warnings);
    EXPECT_EQ(clone.fetches(), 0);
    EXPECT_EQ(clone.absent(), absent);
  }
}

// An index run asks glibc for huge-page heaps by restarting itself with the
// request added to GLIBC_TUNABLES, under its own name; its children inherit
// the request. The user's own tunables stay, and a choice about the same
// tunable is the user's.
TEST_F(CliIndex, HugePageHeapsAreAskedForAndTheUsersTunablesKept) {
  GitRepo repo;
  typescript_repo(repo);
  const std::string git = std::string(strip(vorlan::testing::run_cmd({"sh", "-c", "command -v git"}).out));
  ASSERT_FALSE(git.empty());
  const fs::path seen = tmp_.path() / "seen";
  // Each line: the tunables git got, then the name of the process that
  // started it.
  fake("git", "printf '%s %s\\n' \"${GLIBC_TUNABLES-unset}\" \"$(cat /proc/$PPID/comm)\" >> '" + seen.string() +
                  "'\nexec '" + git + "' \"$@\"\n");
  const struct {
    std::optional<std::string> given;
    std::string expected;
  } cases[] = {
      {std::nullopt, "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
  };
  for (const auto& c : cases) {
    fs::remove(seen);
    ProcessOptions o;
    o.env = env();
    o.unset_env = {"VORLAN_FALLBACK_SEARCH_ONLY", "GLIBC_TUNABLES"};
    if (c.given) o.env["GLIBC_TUNABLES"] = *c.given;
    o.input = "";
    ProcessResult r = run_process({vorlan_binary().string(), "index", repo.path().string(), "--slug", "app",
                                   "--no-scip", "--no-semantic"},
                                  o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "indexed app\n");
    const std::string text = read_file(seen);
    const std::vector<std::string_view> lines = splitlines(text);
    ASSERT_FALSE(lines.empty());
    for (std::string_view line : lines) {
      const std::size_t blank = line.find(' ');
      EXPECT_EQ(line.substr(0, blank), c.expected) << c.given.value_or("unset");
      // The restarted program keeps its name for ps and pkill.
      const std::string_view parent = line.substr(blank + 1);
      EXPECT_TRUE(parent == "vorlan" || parent == "zoekt-git-index") << line;
    }
  }
}

// Started through the dynamic loader, the running executable is the loader:
// the program runs as it is, without the restart, which would hand the
// loader the subcommand as the program to run.
TEST_F(CliIndex, StartedThroughTheDynamicLoaderItRunsWithoutTheRestart) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << loader << " is not here";
  GitRepo repo;
  repo.write("main.c", "int main(void) { return 0; }\n");
  repo.commit_all();
  const fs::path seen = tmp_.path() / "seen";
  const std::string git = std::string(strip(vorlan::testing::run_cmd({"sh", "-c", "command -v git"}).out));
  fake("git", "printf '%s\\n' \"${GLIBC_TUNABLES-unset}\" >> '" + seen.string() + "'\nexec '" + git + "' \"$@\"\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"},
        std::vector<std::string>{"reindex", "app", "--no-semantic"}}) {
    std::vector<std::string> argv = {loader.string(), vorlan_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env = env();
    o.unset_env = {"VORLAN_FALLBACK_SEARCH_ONLY", "GLIBC_TUNABLES"};
    o.input = "";
    ProcessResult r = run_process(argv, o);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "indexed app\n") << args[0];
  }
  // Not restarted: no child was given the huge-page request.
  const std::string tunables = read_file(seen);
  EXPECT_FALSE(tunables.empty());
  for (std::string_view line : splitlines(tunables)) EXPECT_EQ(line, "unset");
}

// scip-typescript explains a broken configuration on standard output only:
// the one-line reason the warning, the registry and `status` show carries it.
TEST_F(CliIndex, ScipFailureExplainedOnStandardOutputHasItsReason) {
  GitRepo repo;
  repo.write("package.json", R"({"name": "demo-app", "version": "1.0.0"})");
  repo.write("tsconfig.json", R"({"extends": "@sindresorhus/tsconfig", "include": ["src"]})");
  repo.write("src/math.ts", "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
  repo.commit_all("init");
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "app", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = this->row("app");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->scip_state, "failed");
  const std::string reason = row->scip_failure_reason.value_or("");
  EXPECT_TRUE(std::regex_match(reason, std::regex("scip-typescript index failed \\(scip-typescript index --output "
                                                  "\\S+/index\\.scip\\): error TS6053: File "
                                                  "'@sindresorhus/tsconfig' not found\\.")))
      << reason;
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  CliRun status = vorlan({"status", "app"});
  EXPECT_NE(status.out.find("scipFailure: " + reason + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("cause: " + reason + "\n"), std::string::npos) << status.out;
}

// Every pyright-* directory below `dir`, at any depth up to three.
std::vector<fs::path> pyright_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 3) it.disable_recursion_pending();
    if (it->path().filename().string().rfind("pyright-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

// scip-python leaves its pyright-* directory in TMPDIR when it is killed: the
// run gives it one inside its scratch directory, which the next run sweeps.
TEST_F(CliIndex, KilledScipRunLeavesNoTemporariesBehind) {
  GitRepo repo;
  repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n");
  repo.commit_all("init");
  const pid_t pid = start_vorlan({"index", repo.path().string(), "--slug", "app", "--no-semantic"}, true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pyright_dirs(tmp_.path()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(pyright_dirs(tmp_.path()).empty()) << "scip-python made no pyright-* directory";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  // The killed indexer's group ends with the run; then the next run sweeps.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  CliRun r = vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pyright_dirs(tmp_.path()), std::vector<fs::path>{});
  EXPECT_TRUE(scratch_dirs().empty());
}

// A step leads a process group of its own: one that read the terminal the
// run was started from would be stopped (SIGTTIN) and the run would hang.
// Here the run has a terminal, and the Zoekt step reads its input first.
TEST_F(CliIndex, StepsDoNotReadTheTerminal) {
  GitRepo repo;
  typescript_repo(repo);
  const std::string real = (fs::path(VORLAN_BINARY_DIR) / "bin" / "zoekt-git-index").string();
  fake("zoekt-git-index", "cat >/dev/null\nexec '" + real + "' \"$@\"\n");

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const pid_t pid = fork_vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"}, {},
                                 [&terminal] {
                                   // A session of its own whose controlling terminal is the pseudo-terminal.
                                   ::setsid();
                                   const int t = ::open(terminal.c_str(), O_RDWR);
                                   if (t < 0) ::_exit(126);
                                   for (int fd = 0; fd < 3; ++fd) ::dup2(t, fd);
                                 });
  std::string output;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended) << "the run hung: " << output;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(row("app")->status, "indexed");
}

TEST_F(CliIndex, UnsupportedPersistedLanguageIsRecordedAsFailure) {
  GitRepo repo;
  typescript_repo(repo);
  ASSERT_EQ(vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"}).status, 0);
  {
    registry::Registry reg(data_.path() / "registry.db");
    auto r = *reg.get("app");
    reg.upsert("app", r.path, r.language, r.commit_sha, r.status.text(),
               {.language_override = "cobol", .scip_enabled = r.scip_enabled});
  }
  CliRun r = vorlan({"reindex", "app", "--no-semantic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: 'app' has a persisted language override 'cobol' that is no longer supported (expected one of "
            "['java', 'python', 'swift', 'typescript'])\n");
  auto row = this->row("app");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->language, registry::UNKNOWN_LANGUAGE);
}

TEST_F(CliIndex, RemovedOptionsAndRetiredVariable) {
  CliRun r = vorlan({"index", "x", "--fallback-search-only=1", "--search-only", "--help"},
                 {{"VORLAN_FALLBACK_SEARCH_ONLY", "1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --fallback-search-only was removed \xe2\x80\x94 use --scip (SCIP failures degrade to "
                   "exit-0 degraded automatically)\n");
  r = vorlan({"--help"}, {{"VORLAN_FALLBACK_SEARCH_ONLY", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: vorlan", 0), 0u);
  EXPECT_EQ(r.err, "note: VORLAN_FALLBACK_SEARCH_ONLY is no longer read \xe2\x80\x94 use --scip/--no-scip "
                   "(persisted per repo) instead\n");
  r = vorlan({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the following arguments are required: command"), std::string::npos);
  r = vorlan({"watch", ".", "--debounce", "-1"});
  EXPECT_EQ(r.status, 2);
  r = vorlan({"dashboard", "--port", "70000"});
  EXPECT_EQ(r.status, 2);
}

// Ctrl+C, SIGTERM and SIGHUP end a run the same way: the indexer child and
// what it started are gone, the scratch directory is removed, the lock is
// free and nothing is recorded. After SIGKILL the children still end, and
// the next run removes the scratch directory left behind.
TEST_F(CliIndex, SignalsLeaveNoScratchNoChildNoLockNoFailure) {
  GitRepo repo;
  typescript_repo(repo);
  const fs::path started = tmp_.path() / "zoekt-started", child = tmp_.path() / "zoekt-pid",
                 grandchild = tmp_.path() / "zoekt-grandchild";
  fake("zoekt-git-index", "sleep 30 >/dev/null 2>&1 & echo $! > '" + grandchild.string() + "'\necho $$ > '" +
                              child.string() + "'\ntouch '" + started.string() + "'\nexec sleep 30\n");

  // Starts the run, waits for the fake indexer and sends `signal`.
  auto run_until_signal = [&](int signal) -> int {
    fs::remove(started);
    const pid_t pid = start_vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(started));
    EXPECT_FALSE(scratch_dirs().empty());
    ::kill(pid, signal);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  };
  // The children are killed as the run ends (by a guardian process after
  // SIGKILL); on a loaded machine that can take a while, so this waits for
  // them, bounded only against a hang.
  auto children_gone = [&] {
    return ended_within(pid_written_to(child), std::chrono::seconds(60)) &&
           ended_within(pid_written_to(grandchild), std::chrono::seconds(60));
  };

  for (auto [signal, code] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    const int status = run_until_signal(signal);
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), code);
    EXPECT_TRUE(children_gone()) << signal;
    EXPECT_TRUE(scratch_dirs().empty()) << signal;
    EXPECT_FALSE(jobs::lock_state("app", data_.path()).held);
    auto row = this->row("app");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "indexing");
    EXPECT_FALSE(row->status_origin);
    EXPECT_FALSE(fs::exists(index_dir("app") / "current"));
  }

  const int status = run_until_signal(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(children_gone());
  EXPECT_EQ(scratch_dirs().size(), 1u);
  // A scratch directory of a run that still runs, and one without a marker, stay.
  vorlan::TempDir live("vorlan-index-", tmp_.path());
  mark_owner(live.path());
  vorlan::TempDir unmarked("vorlan-index-", tmp_.path());
  fs::remove(fakes_.path() / "zoekt-git-index");
  ASSERT_EQ(vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"}).status, 0);
  std::vector<std::string> left = scratch_dirs();
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {live.path().string(), unmarked.path().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace vorlan::cli
