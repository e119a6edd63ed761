// The list, status and forget subcommands, run as the real `vorlan`
// program against a data directory of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {
namespace {

namespace fs = std::filesystem;
using registry::RegisteredRepo;
using registry::Registry;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;

// The marks are spelled as UTF-8 bytes, so the expected text does not depend on the character set
// the compiler assumes for the source.
const std::string OK = "\xe2\x9c\x93";        // ✓
const std::string HALF = "\xe2\x97\x90";      // ◐
const std::string FAILED = "\xe2\x9c\x97";    // ✗

// Ends every element with a newline, the last one included, so a missing final newline in the
// program's output fails the comparison. An empty list gives an empty string.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// Each test gets a fresh home_ directory, and the program is pointed at the data directory inside
// it. A test seeds state in process, through the registry, a hand-made snapshot or plain files,
// then runs the binary and compares exit code and output. Registry connections opened here are
// closed or out of scope before the program starts.
class CliRead : public ::testing::Test {
 protected:
  // A subdirectory of home_ rather than home_ itself, so that a test can put files beside it and
  // check that they survive. Nothing here creates it: the first list run starts without it.
  fs::path data() const { return home_.path() / "data"; }
  fs::path registry_db() const { return data() / "registry.db"; }

  // Runs the binary to its end and returns the exit code and both streams. The build's own bin
  // directory stands ahead of the system path, so a tool present in both is taken from the build.
  ProcessResult vorlan(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.env = {{"VORLAN_DATA_DIR", data().string()},
                {"PATH", testing::build_bin().string() + ":" + testing::system_path()}};
    opts.input = "";
    return run_process(argv, opts);
  }

  // Reads the row back through a fresh connection, which gives a test stored values it cannot
  // predict, such as last_indexed. A missing row records a failure but does not stop the test; the
  // caller then goes on with an empty row.
  RegisteredRepo row(const std::string& slug) const {
    Registry reg(registry_db());
    auto r = reg.get(slug);
    EXPECT_TRUE(r) << slug;
    return r.value_or(RegisteredRepo{});
  }

  // Publishes a snapshot of `slug` holding a facts table with the given rows
  // (none: no facts table at all).
  void publish_facts(const std::string& slug, const std::string& name,
                     const std::optional<std::string>& counts_json) const {
    fs::path dir = config::index_dir(slug, data());
    fs::create_directories(dir);
    {
      // The connection is gone at the end of this block, before `current` names the file, so the
      // program is pointed at a finished database.
      sqlite::Connection db(dir / name);
      // Eleven columns, and the insert below relies on their order because it names none. Callers
      // vary just the last one, syntax_counts; the rest are fixed values.
      db.exec(
          "CREATE TABLE vorlan_snapshot (singleton INTEGER PRIMARY KEY, generation TEXT, commit_sha TEXT, "
          "source_hash TEXT, scip_state TEXT, scip_outlines INTEGER, scip_definitions INTEGER, "
          "scip_references INTEGER, scip_calls INTEGER, scip_types INTEGER, syntax_counts TEXT)");
      // With no counts the table is still created and merely stays empty, which is the state the
      // "corrupt" case needs.
      if (counts_json)
        db.prepare("INSERT INTO vorlan_snapshot VALUES (1, 'g1', 'abc', 'h', 'failed', 0, 0, 0, 0, 0, ?)")
            .bind_all(*counts_json)
            .run();
    }
    // `current` holds the file name of the live snapshot and a newline. The database becomes
    // visible to status through this write, so it comes last.
    put_file(dir / "current", name + "\n");
  }

  TempDir home_{"vorlan-cli-read-"};
};

// Seeds one row for each shape a line can take and compares the whole output at once. The slugs
// start with a to g in the order they are inserted, so the expected order is the same by name as
// by insertion.
TEST_F(CliRead, ListPrintsOneTabSeparatedLinePerRow) {
  // No registry file yet: nothing at all, success.
  ProcessResult empty = vorlan({"list"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  {
    Registry reg(registry_db());
    // A full commit of forty characters is expected back unshortened.
    reg.upsert("a-ok", "/srv/a", "python", std::string("c0ffee1234567890c0ffee1234567890c0ffee12"),
               registry::INDEXED_STATUS);
    // The message is empty and there is just a trace, so the reason column falls back to the word
    // "failed". No commit was recorded, which prints as a dash.
    reg.record_failure("b-fail", "/srv/b", "python", registry::ORIGIN_FAILED_HARD, "", "trace");
    reg.upsert("c-deg", "/srv/c", "typescript", std::string("cafe"), registry::DEGRADED_STATUS,
               {.status_reason = "scip-typescript exited 1"});
    // A status given as free text passes through with the half mark. Its reason is stored but not
    // shown: the expected line ends at the path.
    reg.upsert("d-legacy", "/srv/d", "unknown", std::nullopt, "search-only", {.status_reason = "old reason"});
    // An empty commit string has to print as a dash, just like the absent one of d-legacy.
    reg.upsert("e-run", "/srv/e", "java", std::string(""), registry::INDEXING_STATUS);
    reg.upsert("f-part", "/srv/f", "python", std::string("beef"), registry::PARTIAL_STATUS);
    // Indexed first and failed afterwards: the failure replaces the status, while the commit
    // "dead" of the earlier row has to stay.
    reg.upsert("g-fail", "/srv/g", "python", std::string("dead"), registry::INDEXED_STATUS);
    reg.record_failure("g-fail", "/srv/g", "python", registry::ORIGIN_FAILED_HARD, "zoekt-git-index failed",
                       "trace");
    // Ends the test's own connection before another process opens the same file.
    reg.close();
  }
  ProcessResult r = vorlan({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Five columns are common to all rows: slug, mark with status, language, commit, path. The
  // sixth, the reason, is expected for the failed and degraded rows and is left out altogether,
  // tab included, for the others.
  EXPECT_EQ(r.out, lines({
                       "a-ok\t" + OK + " indexed\tpython\tc0ffee1234567890c0ffee1234567890c0ffee12\t/srv/a",
                       "b-fail\t" + FAILED + " failed\tpython\t-\t/srv/b\tfailed",
                       "c-deg\t" + HALF + " degraded\ttypescript\tcafe\t/srv/c\tscip-typescript exited 1",
                       "d-legacy\t" + HALF + " search-only\tunknown\t-\t/srv/d",
                       "e-run\t" + OK + " indexing\tjava\t-\t/srv/e",
                       "f-part\t" + OK + " partial\tpython\tbeef\t/srv/f",
                       "g-fail\t" + FAILED + " failed\tpython\tdead\t/srv/g\tzoekt-git-index failed",
                   }));
}

// The expected blocks are built from the stored rows, because their times are set at run time.
// Origin and recovery texts come from the registry's own functions, so this test checks where they
// stand in the block rather than how they are worded.
TEST_F(CliRead, StatusPrintsTheBlockInOrder) {
  std::string trace25;
  for (int i = 1; i <= 25; ++i) trace25 += "trace line " + std::to_string(i) + "\n";
  {
    Registry reg(registry_db());
    // The one row with nothing to explain, so its block ends after the semantic line, without
    // origin, cause or recovery.
    reg.upsert("plain", "/srv/plain", "unknown", std::nullopt, registry::INDEXED_STATUS, {.scip_enabled = false});
    reg.record_failure("broken", "/srv/broken", "python", registry::ORIGIN_FAILED_HARD, "zoekt-git-index failed",
                       trace25);
    // Gives one row a semantic time, so that a real value is printed in one case and a dash in the
    // others.
    reg.mark_semantic_indexed("broken");
    // No status reason is given, so the cause falls back to the word "degraded". The failure of
    // the SCIP stage is kept separately and gets its own scipFailure line.
    reg.upsert("deg", "/srv/deg", "python", std::string("abc"), registry::DEGRADED_STATUS,
               {.scip_stage = registry::ScipStageFields{.state = "failed", .failure_reason = "scip-python crashed"}});
    // One trace with three kinds of line end: CRLF, a lone CR and LF each end one line. The block
    // has to show "one", "two" and "three" with no carriage return and no blank line from the CRLF
    // pair.
    reg.record_failure("crlf", "/srv/crlf", "python", registry::ORIGIN_FAILED_HARD, "", "one\r\ntwo\rthree\n");
    // Tool output need not be valid UTF-8; a stray lead byte must not hide the
    // line end after it.
    reg.record_failure("mangled", "/srv/mangled", "python", registry::ORIGIN_FAILED_HARD, "",
                       "bad \xC3\nnext\xE2\x80\nlast");
    reg.close();
  }
  // Only "deg" has a live snapshot with a facts row.
  publish_facts("deg", "snap-1.db",
                R"({"parsed": 7, "partial": 1, "failed": 2, "skipped": 3, "unsupported": 4})");

  // The eight lines that open every block. The commit and the two SCIP values are passed as the
  // text expected on screen, since an absent commit prints as a dash and the SCIP state may come
  // from elsewhere than the row.
  auto head = [&](const RegisteredRepo& r, const std::string& commit, const std::string& scip_enabled,
                  const std::string& scip_state) {
    return std::vector<std::string>{"slug: " + r.slug,       "path: " + r.path,
                                    "language: " + r.language, "status: " + std::string(r.status.text()),
                                    "commit: " + commit,     "last_indexed: " + r.last_indexed,
                                    "scipEnabled: " + scip_enabled, "scipState: " + scip_state};
  };
  // Takes `a` by value and appends to that copy, so calls can be nested to join several pieces.
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Read after the last write, so the times in these rows are the ones the program will print.
  RegisteredRepo plain = row("plain"), broken = row("broken"), deg = row("deg"), crlf = row("crlf"),
                 mangled = row("mangled");
  // Stops the test here, because the expected text below dereferences this optional.
  ASSERT_TRUE(broken.semantic_indexed_at);
  std::vector<std::string> tail;
  for (int i = 6; i <= 25; ++i) tail.push_back("trace line " + std::to_string(i));

  // In the blocks with a log, the empty string is the blank line between the fields and the log
  // text. The "full log" line closes the log even when nothing was cut off, as with the three
  // lines of "crlf".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"plain", cat(head(plain, "-", "false", "unknown"), {"semantic: -"})},
      {"BROKEN",  // normalised before the lookup
       cat(cat(head(broken, "-", "true", "unknown"),
               {"semantic: " + *broken.semantic_indexed_at, "origin: " + registry::origin_of(broken),
                "cause: zoekt-git-index failed", "recovery: " + *registry::recovery_for(broken), ""}),
           cat(tail, {"full log: persisted in the registry (status_stderr column)"}))},
      {"deg", cat(head(deg, "abc", "true", "failed"),
                  {"scipFailure: scip-python crashed", "syntax: parsed=7 partial=1 failed=2 skipped=3 unsupported=4",
                   "semantic: -", "origin: " + registry::origin_of(deg), "cause: degraded",
                   "recovery: " + *registry::recovery_for(deg)})},
      {"crlf", cat(head(crlf, "-", "true", "unknown"),
                   {"semantic: -", "origin: " + registry::origin_of(crlf), "cause: failed",
                    "recovery: " + *registry::recovery_for(crlf), "", "one", "two", "three",
                    "full log: persisted in the registry (status_stderr column)"})},
      {"mangled", cat(head(mangled, "-", "true", "unknown"),
                      {"semantic: -", "origin: " + registry::origin_of(mangled), "cause: failed",
                       "recovery: " + *registry::recovery_for(mangled), "", "bad \xC3", "next\xE2\x80", "last",
                       "full log: persisted in the registry (status_stderr column)"})},
  };
  for (const auto& [slug, expected] : cases) {
    ProcessResult r = vorlan({"status", slug});
    // A failed or degraded repository still gives exit status 0: the command succeeded in
    // reporting it.
    EXPECT_EQ(r.exit_code, 0) << slug;
    EXPECT_EQ(r.err, "") << slug;
    EXPECT_EQ(r.out, lines(expected)) << slug;
  }
}

// Five ways for the counts to be out of reach: no index directory, no row, incomplete JSON, a
// `current` naming an absent file, and a file that is not SQLite. Each has to give the same block,
// with no complaint on standard error.
TEST_F(CliRead, StatusLeavesOutTheSyntaxLineWhenTheFactsCannotBeRead) {
  {
    Registry reg(registry_db());
    // All five rows are plainly indexed, so what lies on disk is the one thing that tells the
    // cases apart.
    for (const char* slug : {"never", "corrupt", "malformed", "dangling", "notadb"})
      reg.upsert(slug, std::string("/srv/") + slug, "python", std::nullopt, registry::INDEXED_STATUS);
    reg.close();
  }
  publish_facts("corrupt", "snap-1.db", std::nullopt);   // facts table without its row
  // Valid JSON with one of the five counts. The syntax line is expected to go as a whole, not to
  // appear with gaps.
  publish_facts("malformed", "snap-1.db", R"({"parsed": 1})");
  fs::create_directories(config::index_dir("dangling", data()));
  put_file(config::index_dir("dangling", data()) / "current", "gone.db\n");
  // Here the file that `current` names does exist, so the lookup succeeds and the trouble starts
  // with its content, unlike "dangling".
  put_file(config::index_dir("notadb", data()) / "snap.db", "not a database");
  put_file(config::index_dir("notadb", data()) / "current", "snap.db\n");

  for (const char* slug : {"never", "corrupt", "malformed", "dangling", "notadb"}) {
    ProcessResult r = vorlan({"status", slug});
    EXPECT_EQ(r.exit_code, 0) << slug;
    EXPECT_EQ(r.err, "") << slug;
    // The elements are views into r.out, so they are valid only as long as `r` is alive and
    // unchanged.
    std::vector<std::string_view> got = splitlines(r.out);
    // Eight opening lines and the semantic line make nine; a syntax line between them would make
    // ten. It is an ASSERT because the next checks index into the vector.
    ASSERT_EQ(got.size(), 9u) << r.out;
    EXPECT_EQ(got[7], "scipState: unknown");
    EXPECT_EQ(got[8], "semantic: -");
  }
}

TEST_F(CliRead, RefusalsPrintOneErrorLine) {
  // The wording is taken from repo_slug itself, so this test follows it when it changes. The
  // ASSERT below catches the case that nothing was thrown, which would leave the text empty.
  std::string bad_slug_text;
  try {
    config::repo_slug("../..");
  } catch (const InvalidArgumentError& e) {
    bad_slug_text = e.what();
  }
  ASSERT_FALSE(bad_slug_text.empty());
  // Lies beside the data directory, where a removal that followed "../.." upwards could reach it.
  // The listing at the end looks for it again.
  put_file(home_.path() / "sentinel", "keep");

  {
    Registry reg(registry_db());
    reg.upsert("busy", "/srv/busy", "python", std::nullopt, registry::INDEXED_STATUS);
    reg.close();
  }
  // The lock belongs to `held` and stays taken until the test ends, so the program, a separate
  // process, finds it busy. It needs a name: a temporary would release it at the end of this
  // statement.
  jobs::BuildLock held = jobs::build_lock("busy", data());

  // "Nope" is answered with "nope", because the slug is normalised before the lookup and the
  // message shows the form that was looked up.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"forget", "../.."}, "error: " + bad_slug_text + "\n"},
      {{"status", "../.."}, "error: " + bad_slug_text + "\n"},
      {{"forget", "Nope"}, "error: no such repo: nope\n"},
      {{"status", "nope"}, "error: no such repo: nope\n"},
      {{"forget", "busy"}, "error: another index is already running for 'busy'\n"},
  };
  for (const auto& [args, err] : cases) {
    ProcessResult r = vorlan(args);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args.back();
    EXPECT_EQ(r.out, "") << args[0] << " " << args.back();
    EXPECT_EQ(r.err, err);
  }
  // Nothing outside the data directory was touched, and the busy repository
  // is still registered.
  std::vector<std::string> entries;
  // Directory iteration has no fixed order, so the names are sorted first. Comparing the full list
  // catches an added entry as well as a lost one.
  for (const auto& e : fs::directory_iterator(home_.path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"data", "sentinel"}));
  EXPECT_EQ(row("busy").slug, "busy");
}

// The whole life of a repository through the program: index, list, status,
// a legacy-format snapshot, forget.
TEST_F(CliRead, IndexListStatusForget) {
  GitRepo repo;
  // One Python file and one text file account for the counts expected later, parsed=1 and
  // unsupported=1.
  repo.write("src/app.py", "def main():\n    return 1\n");
  repo.write("README.txt", "notes\n");
  repo.commit_all();
  std::string head = std::string(strip(repo.git({"rev-parse", "HEAD"})));

  // The slug is given as "Demo" and stored as "demo", the name used from here on. The two flags
  // explain the "disabled" SCIP state and the dash after semantic in the block below.
  ProcessResult idx = vorlan({"index", repo.path().string(), "--slug", "Demo", "--no-scip", "--no-semantic"});
  ASSERT_EQ(idx.exit_code, 0) << idx.out << idx.err;
  RegisteredRepo r = row("demo");

  ProcessResult list = vorlan({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, lines({"demo\t" + OK + " indexed\tpython\t" + head + "\t" + r.path}));
  // Both sides go through canonical, so a symbolic link in the temporary path makes no difference.
  EXPECT_EQ(fs::canonical(r.path), fs::canonical(repo.path()));

  // The order matters beyond the comparison: the syntax line is element 8, and the legacy check
  // below erases it by that index.
  std::vector<std::string> block{"slug: demo",
                                 "path: " + r.path,
                                 "language: python",
                                 "status: indexed",
                                 "commit: " + head,
                                 "last_indexed: " + r.last_indexed,
                                 "scipEnabled: false",
                                 "scipState: disabled",
                                 "syntax: parsed=1 partial=0 failed=0 skipped=0 unsupported=1",
                                 "semantic: -"};
  ProcessResult status = vorlan({"status", "demo"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out, lines(block));

  // The same snapshot without its facts table, as older releases published it:
  // the block goes on without the syntax line.
  fs::path dir = config::index_dir("demo", data());
  // The file ends with a newline, which has to go before the name is used in a path.
  std::string live = std::string(strip(vorlan::read_file(dir / "current")));
  // Works on a copy, so the published snapshot itself is not altered and the index directory now
  // holds two databases for forget to remove.
  fs::copy_file(dir / live, dir / "legacy.db");
  {
    sqlite::Connection db(dir / "legacy.db");
    db.exec("DROP TABLE vorlan_snapshot");
  }
  put_file(dir / "current", "legacy.db\n");
  ProcessResult legacy = vorlan({"status", "demo"});
  EXPECT_EQ(legacy.exit_code, 0);
  // Elements 0 to 7 run from slug to scipState, so 8 is the syntax line and semantic moves up into
  // its place.
  block.erase(block.begin() + 8);
  EXPECT_EQ(legacy.out, lines(block));

  // Indexing also leaves a git key in the repository and shards in the Zoekt directory. Both are
  // shown to exist first; otherwise their absence after forget would prove nothing.
  EXPECT_EQ(strip(repo.git({"config", "zoekt.name"})), "demo");
  ASSERT_FALSE(fs::is_empty(config::zoekt_dir(data())));

  ProcessResult forget = vorlan({"forget", "demo"});
  EXPECT_EQ(forget.exit_code, 0);
  EXPECT_EQ(forget.out, "forgot demo\n");
  EXPECT_EQ(forget.err, "");
  EXPECT_EQ(vorlan({"list"}).out, "");
  EXPECT_FALSE(fs::exists(dir));
  // The shared Zoekt directory itself has to remain, just without shards: is_empty throws when the
  // path does not exist.
  EXPECT_TRUE(fs::is_empty(config::zoekt_dir(data())));
  // git config exits with a non-zero status when the key is not set.
  EXPECT_NE(vorlan::testing::run_cmd({"git", "config", "zoekt.name"}, repo.path()).status, 0);
  // Forget takes away what indexing made; the user's own files have to stay.
  EXPECT_TRUE(fs::exists(repo.path() / "src" / "app.py"));
  ProcessResult again = vorlan({"status", "demo"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: no such repo: demo\n");
}

// `vorlan forget` killed half-way leaves the repository listed as one whose
// removal did not finish, and the next `vorlan forget` removes what is left
// and says what that was.
TEST_F(CliRead, AKilledForgetIsFinishedByTheNext) {
  GitRepo repo;
  repo.write("src/app.py", "def main():\n    return 1\n");
  repo.commit_all();
  const std::string head = std::string(strip(repo.git({"rev-parse", "HEAD"})));
  ProcessResult idx = vorlan({"index", repo.path().string(), "--slug", "app", "--no-scip", "--no-semantic"});
  ASSERT_EQ(idx.exit_code, 0) << idx.out << idx.err;
  const std::string path = row("app").path;
  // The semantic stage was skipped, so a vector table is planted by hand, and the log file is
  // written here too. That gives the removal all the kinds of leftovers named in the final
  // message.
  put_file(config::lancedb_dir(data()) / "app.lance" / "rows.sqlite", "rows");
  put_file(config::index_log("app", data()), "log\n");

  // The removal is caught in its first step, unsetting the git key, by a git
  // that waits there; then it is killed.
  TempDir fakes("vorlan-cli-fakes-");
  // The fake git creates this file to tell the test that the removal has reached the git step.
  const fs::path reached = fakes.path() / "reached";
  // The real git is looked up through the test's own PATH, without the fake. The script has to
  // call it by this full path, or it would find itself again.
  const std::string git = std::string(strip(vorlan::testing::run_cmd({"sh", "-c", "command -v git"}).out));
  // Matches on the whole argument list, so just the unset call creates the marker and waits. Every
  // other git call is handed on with its arguments unchanged.
  vorlan::testing::make_script(fakes.path(), "git",
                               "case \"$*\" in *'--unset zoekt.name'*) touch '" + reached.string() +
                                   "'; exec sleep 60;; esac\nexec '" + git + "' \"$@\"\n");
  // The strings are built before the fork, so the child merely has to point at them.
  const std::string program = (fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan").string();
  const std::string env_data = "VORLAN_DATA_DIR=" + data().string();
  const std::string env_path =
      "PATH=" + fakes.path().string() + ":" + testing::build_bin().string() + ":" + testing::system_path();
  // Forked by hand because the test needs the process id while the program is still running; the
  // vorlan helper returns after the end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Both arrays end with a null pointer, as execve requires. The program gets just these two
    // variables and inherits nothing else.
    const char* argv[] = {program.c_str(), "forget", "app", nullptr};
    const char* envp[] = {env_data.c_str(), env_path.c_str(), nullptr};
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  // A failed fork returns -1, and kill with -1 signals every process the user may signal, so the
  // test must not go on to the kill below.
  ASSERT_GT(pid, 0);
  // Up to 1200 waits of 50 ms, so 60 seconds at most, and no longer than needed.
  for (int i = 0; i < 1200 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // From here the program is known to be inside the git step. SIGKILL cannot be caught, so it gets
  // no chance to tidy up or to update the registry.
  ASSERT_TRUE(fs::exists(reached));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child also makes sure that it has ended, and with it any lock it held, before the
  // next command uses the same data directory.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  // The same sentence serves twice: as the reason column of list and as the cause in status.
  const std::string unfinished = "the removal of app did not finish; run `vorlan forget app` again to finish it";
  EXPECT_EQ(vorlan({"list"}).out, lines({"app\t" + FAILED + " failed\tpython\t" + head + "\t" + path + "\t" + unfinished}));
  const std::string shown = vorlan({"status", "app"}).out;
  // The three lines are searched for as one string, which checks their order and that nothing
  // stands between them.
  EXPECT_NE(shown.find("origin: removal did not finish\ncause: " + unfinished +
                       "\nrecovery: finish the removal with: vorlan forget app\n"),
            std::string::npos)
      << shown;

  // The helper's PATH does not contain the fake, so this run meets the real git and can finish.
  // The first run was stopped before it deleted anything, so all five kinds of leftovers are
  // named.
  ProcessResult again = vorlan({"forget", "app"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "forgot app (an earlier removal had left the published index, the Zoekt shards, the vector table, the "
            "source stamps, the index log)\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(vorlan({"list"}).out, "");
  EXPECT_FALSE(fs::exists(config::index_dir("app", data())));
  EXPECT_TRUE(fs::is_empty(config::zoekt_dir(data())));
  EXPECT_FALSE(fs::exists(config::lancedb_dir(data()) / "app.lance"));
  EXPECT_FALSE(fs::exists(config::source_stamps_path("app", data())));
  EXPECT_FALSE(fs::exists(config::index_log("app", data())));
  EXPECT_NE(vorlan::testing::run_cmd({"git", "config", "zoekt.name"}, repo.path()).status, 0);
}

// A removal step that fails is the user's error: one line with the path, the
// cause and what to do, exit status 1, never "forgot"; once the cause is
// gone the next removal finishes.
TEST_F(CliRead, ForgetThatCannotDeleteTheVectorTableFails) {
  {
    Registry reg(registry_db());
    // No index run is needed: a bare row makes the slug known, and the planted table is then the
    // one thing on disk to remove.
    reg.upsert("app", "/srv/app", "python", std::nullopt, registry::INDEXED_STATUS);
  }
  const fs::path table = data() / "lancedb" / "app.lance";
  put_file(table / "rows.sqlite", "rows");
  // Declared outside the block, so the result outlives the pin and is checked after the table can
  // be deleted again.
  ProcessResult r;
  {
    // An immutable directory refuses the removal of its entries even to root, whom permission bits
    // would not stop. The pin lasts for this block, so the second forget finds the obstacle gone.
    vorlan::testing::Immutable pin(table);
    if (!pin.ok()) GTEST_SKIP() << "chattr +i is not available here";
    r = vorlan({"forget", "app"});
  }
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // "Operation not permitted" is the system's text for EPERM, the error Linux gives when something
  // is deleted from an immutable directory.
  EXPECT_EQ(r.err, "error: forgetting app did not finish: cannot remove " + table.string() +
                       ": Operation not permitted. It stays registered until that is gone: run `vorlan forget app` "
                       "again to finish.\n");
  // The failed attempt counts as an earlier removal, and the message names the vector table alone
  // because nothing else was there.
  ProcessResult again = vorlan({"forget", "app"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "forgot app (an earlier removal had left the vector table)\n");
  EXPECT_FALSE(fs::exists(table));
}

// Input that is refused leaves no lock file named after it.
TEST_F(CliRead, RefusedInputCreatesNoLockFile) {
  put_file(home_.path() / "plain" / "a.txt", "not a repository\n");
  // An unknown slug, a path that does not exist, and a directory that is not a repository.
  const std::vector<std::vector<std::string>> runs = {
      {"forget", "nosuch"},
      {"index", (home_.path() / "nonexistent").string(), "--no-scip", "--no-semantic"},
      {"index", (home_.path() / "plain").string(), "--no-scip", "--no-semantic"},
  };
  for (const auto& args : runs) {
    ProcessResult r = vorlan(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
  }
  // Looks for the locks directory rather than one file, so a lock under any name would be noticed.
  // All runs share the data directory, so one check at the end covers them.
  EXPECT_FALSE(fs::exists(data() / "locks"));
}

// A registry file that is not a database stops every command with one line
// that names it and says what to do; moved aside, indexing records anew.
TEST_F(CliRead, DamagedRegistryIsOneLineNamingTheFile) {
  GitRepo repo;
  repo.write("app.py", "x = 1\n");
  repo.commit_all();
  // These bytes do not begin with SQLite's file header, hence "file is not a database". An empty
  // file would not do: SQLite takes it for a new database.
  put_file(registry_db(), std::string(8192, 'x'));
  const std::string expected = "error: registry " + registry_db().string() +
                               " is damaged (file is not a database) \xe2\x80\x94 move it aside; indexing a "
                               "repository again records it anew\n";
  // Used twice: it has to fail like the other commands while the damaged file is there, and to
  // succeed once that has been moved.
  const std::vector<std::string> index = {"index", repo.path().string(), "--slug", "app", "--no-scip",
                                          "--no-semantic"};
  // Each command meets the same file, so a command that replaced or repaired it would change what
  // the following ones print.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"status", "app"}, {"forget", "app"}, {"reindex", "app"}, index}) {
    ProcessResult r = vorlan(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, expected) << args[0];
  }
  // Does what the message advises, then shows that indexing creates a new registry in the same
  // place.
  fs::rename(registry_db(), data() / "registry.db.damaged");
  ProcessResult r = vorlan(index);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row("app").status, "indexed");
}

// A disk that fills up under the registry's write is reported as such, not
// as whatever failed while SQLite cleaned up after it. The data directory is
// a small file system of its own, in a mount namespace of the test's.
TEST_F(CliRead, FullDiskAtTheRegistryWriteSaysSo) {
  GitRepo repo;
  repo.write("app.py", "x = 1\n");
  repo.commit_all();
  // The mount point has to exist before the script can mount over it.
  fs::create_directories(data());
  // Making a mount namespace needs privileges, so this is tried with a harmless command first.
  if (vorlan::testing::run_cmd({"unshare", "-m", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  // Run twice by the script: once with room, to create the registry and the index, and again when
  // the file system is full.
  const std::string run = "vorlan index '" + repo.path().string() + "' --slug app --no-scip --no-semantic";
  // The mount lives in the namespace made by unshare and goes away with it. Exit codes 90 and 91
  // mark a failed mount and a failed first run. dd has no count and writes until space runs out,
  // so its own failure is expected and not checked. The last exec makes the program's status that
  // of the script.
  const std::string script =
      "mount -t tmpfs -o size=4m tmpfs \"$VORLAN_DATA_DIR\" || exit 90\n" + run +
      " >/dev/null 2>&1 || exit 91\n"
      "dd if=/dev/zero of=\"$VORLAN_DATA_DIR/fill\" bs=4096 >/dev/null 2>&1\n"
      "exec " + run + "\n";
  ProcessOptions opts;
  // The script depends on both: it mounts at this variable's path and finds `vorlan` through this
  // PATH.
  opts.env = {{"VORLAN_DATA_DIR", data().string()},
              {"PATH", testing::build_bin().string() + ":" + testing::system_path()}};
  opts.input = "";
  ProcessResult r = run_process({"unshare", "-m", "sh", "-c", script}, opts);
  // 90 and above mean that the preparation failed, which would say nothing about the message under
  // test.
  ASSERT_LT(r.exit_code, 90) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: cannot write the registry " + registry_db().string() + ": the disk is full\n");
}

}  // namespace
}  // namespace vorlan::cli
