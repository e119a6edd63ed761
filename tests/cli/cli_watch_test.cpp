// The watch subcommand, run as the real `vorlan watch` process over real git
// repositories with a short debounce. Expectations of silence (no run after an
// ignored change, no second run after a burst) wait for the debounce plus the
// poll interval and a margin; everything else waits for output with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::cli {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::GitRepo;
using vorlan::testing::put_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string DASH = "\xe2\x80\x94";
constexpr double DEBOUNCE = 0.3;
// Long enough for a run that was going to start to have started.
constexpr auto QUIET = 1500ms;

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A running `vorlan` process with both output streams collected.
class VorlanProcess {
 public:
  // Starts the program and returns at once; its output stays in the pipes until one of the waiting
  // methods reads it. The program's environment is exactly `env`, with nothing inherited.
  VorlanProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    // With O_CLOEXEC the original pipe ends close at exec. The copies that dup2 puts on 1 and 2 do
    // not carry the flag, so those stay open for the program.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv{(fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      // execve takes arrays of pointers that end with null. The strings belong to argv and envs,
      // which exist until exec replaces the process.
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) e.push_back(s.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends have just been closed on this side, so a hang-up shows when the program ends
    // instead of being held off by the test's own copies.
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~VorlanProcess() {
    // A process not yet reaped is killed and collected, so a test that stops at a failed ASSERT
    // leaves none running. Once wait_exit has collected it, the id may belong to another process
    // and must not be signalled.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Waits until standard output holds `text` `count` times; false at the deadline.
  bool wait_out(const std::string& text, std::size_t count = 1, Clock::duration limit = 60s) {
    // Counts over all output since the start, not since the last call, so waiting for a second
    // occurrence takes a count of 2.
    return wait_until([&] { return count_of(out_, text) >= count; }, limit);
  }
  bool wait_err(const std::string& text, Clock::duration limit = 60s) {
    return wait_until([&] { return err_.find(text) != std::string::npos; }, limit);
  }
  // Collects output for `d` without expecting anything.
  void idle(Clock::duration d) {
    // A condition that stays false makes this last the full time. Unlike a plain sleep it goes on
    // reading, so the program cannot block on a full pipe.
    wait_until([] { return false; }, d);
  }

  // SIGINT is the signal a terminal sends for Ctrl+C.
  void interrupt() { ::kill(pid_, SIGINT); }
  // The exit status once the process has ended within `limit`, else none.
  std::optional<int> wait_exit(Clock::duration limit) {
    wait_until(
        [&] {
          int st = 0;
          // WNOHANG lets each try return at once, so output is read between tries. Death by a
          // signal becomes 128 plus its number, as in shells: an unhandled SIGINT, 2, would give
          // 130 and not pass for a clean 0.
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit);
    // One more read without waiting, for output written between the last read and the exit.
    read_available(0);
    return status_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Tests the condition before the time, so one that already holds succeeds even with no time
  // left. Each read waits 50 ms at most, because a condition such as the end of the process may
  // change without any output; with 120 ms left it still looks again after 50.
  template <class Pred>
  bool wait_until(Pred pred, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      read_available(static_cast<int>(std::min<long long>(left, 50)));
    }
  }

  void read_available(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // A timeout gives 0 and an error a negative value; both mean that there is nothing to take
    // this time, and the caller decides whether to try again.
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as well, since a pipe can still hold data after its writer has gone.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file gives 0 and an error -1; neither adds anything.
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  // Set once the process has been reaped. The destructor uses it to tell whether pid_ still names
  // a child of this test.
  std::optional<int> status_;
};

// Each test has its own data, temporary and fake-tool directories. The fakes stand first on PATH,
// so a script placed there hides the built tool of the same name without touching the build
// directory.
class CliWatch : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"VORLAN_DATA_DIR", data_.path().string()},
            {"TMPDIR", tmp_.path().string()},
            {"PATH", fakes_.path().string() + ":" + testing::build_bin().string() + ":" + testing::system_path()}};
  }

  // With `extra` none, the runs skip SCIP and the semantic stage.
  std::unique_ptr<VorlanProcess> watch(const fs::path& repo,
                                       std::vector<std::string> extra = {"--no-scip", "--no-semantic"}) const {
    // Passing `extra` replaces the default flags rather than adding to them: a test that gives
    // just --no-semantic thereby leaves SCIP on.
    std::vector<std::string> args{"watch", repo.string(), "--debounce", "0.3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<VorlanProcess>(args, env());
  }

  // Waits for the banner and returns the slug it names.
  static void expect_banner(VorlanProcess& p, const fs::path& repo, const std::string& slug) {
    // A failed ASSERT leaves this helper but not the calling test. Tests change files after this
    // wait, so that watching has been announced by then.
    ASSERT_TRUE(p.wait_out("Ctrl+C to stop\n")) << p.err();
    // Compares the whole output, so the banner must also be the first and so far the only thing
    // printed.
    EXPECT_EQ(p.out(), "[watch] watching " + fs::canonical(repo).string() + " (slug=" + slug +
                           ", debounce=0.3s) " + DASH + " Ctrl+C to stop\n");
  }

  // Commits `src` alone; node_modules exists on disk but stays untracked.
  static void python_repo(const GitRepo& repo) {
    repo.write("src/app.py", "def main():\n    return 1\n");
    repo.write("node_modules/dep/index.js", "module.exports = 1;\n");
    repo.git({"add", "src"});
    repo.git({"commit", "-qm", "init"});
  }

  std::optional<registry::RegisteredRepo> row(const std::string& slug) const {
    registry::Registry r(data_.path() / "registry.db");
    return r.get(slug);
  }

  vorlan::TempDir data_{"vorlan-watch-data-"};
  vorlan::TempDir tmp_{"vorlan-watch-tmp-"};
  vorlan::TempDir fakes_{"vorlan-watch-fakes-"};
};

TEST_F(CliWatch, IgnoredChangesStartNothingAndABurstStartsOneRun) {
  // The repository lives under a directory named "build", which the path
  // filter ignores as a component of the repository's own paths only.
  vorlan::TempDir parent("vorlan-watch-parent-");
  // The directory name also supplies the slug: "Demo App" becomes "demo-app".
  const fs::path repo_dir = parent.path() / "build" / "Demo App";
  fs::create_directories(repo_dir);
  ASSERT_EQ(vorlan::testing::run_cmd({"git", "init", "-q", repo_dir.string()}).status, 0);
  put_file(repo_dir / "src/app.py", "def main():\n    return 1\n");
  put_file(repo_dir / "node_modules/dep/index.js", "");
  ASSERT_EQ(vorlan::testing::run_cmd({"git", "add", "src"}, repo_dir).status, 0);
  // The identity is given on the command line, so the commit works without any git configuration.
  ASSERT_EQ(vorlan::testing::run_cmd({"git", "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "i"}, repo_dir)
                .status,
            0);

  auto p = watch(repo_dir);
  expect_banner(*p, repo_dir, "demo-app");

  // Changes under .git, node_modules, dist and __pycache__, and then empty directories. One quiet
  // period after the last of them serves for all.
  put_file(repo_dir / ".git/info/watch-test", "x");
  put_file(repo_dir / "node_modules/dep/index.js", "changed");
  put_file(repo_dir / "dist/bundle.js", "x");
  put_file(repo_dir / "src/__pycache__/app.cpython-311.pyc", "x");
  fs::create_directories(repo_dir / "empty/dir");
  p->idle(QUIET);
  EXPECT_EQ(count_of(p->out(), "change detected"), 0u) << p->out();

  // A hundred writes over ten files, m0.py to m9.py, made without a pause so that the debounce can
  // merge them into one run.
  for (int i = 0; i < 100; ++i) put_file(repo_dir / "src" / ("m" + std::to_string(i % 10) + ".py"), std::to_string(i));
  ASSERT_TRUE(p->wait_out("[watch] demo-app reindexed\n")) << p->err();
  // Leaves time for a second run to show itself before the output is compared.
  p->idle(QUIET);
  // Cuts off the banner, which is the first line, and compares all the rest.
  EXPECT_EQ(p->out().substr(p->out().find('\n') + 1),
            "[watch] change detected, reindexing demo-app ...\n[watch] demo-app reindexed\n");
  EXPECT_EQ(p->err(), "");
  auto row = this->row("demo-app");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "indexed");
  EXPECT_EQ(row->path, fs::canonical(repo_dir).string());

  const auto sent = Clock::now();
  p->interrupt();
  EXPECT_EQ(p->wait_exit(1s), 0);
  EXPECT_LT(Clock::now() - sent, 1s);
  // The banner, "change detected" and "reindexed" make three lines.
  EXPECT_EQ(count_of(p->out(), "\n"), 3u) << "nothing printed after Ctrl+C";
}

TEST_F(CliWatch, AChangeDuringARunStartsExactlyOneMoreAndCtrlCStopsARun) {
  GitRepo repo;
  python_repo(repo);
  // The first Zoekt step of a run waits for the test's word; later ones run through.
  const fs::path started = tmp_.path() / "started", release = tmp_.path() / "release";
  // The script announces itself with `started` and then looks for `release` every 50 ms, which
  // lets the test edit a file while a run is certainly going on. Calls that find `started` already
  // there skip the wait.
  testing::make_script(fakes_.path(), "zoekt-git-index",
                       "if [ ! -e '" + started.string() + "' ]; then touch '" + started.string() + "'\n"
                       "  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nfi\n"
                       "exec '" + (testing::build_bin() / "zoekt-git-index").string() + "' \"$@\"\n");
  // The repository's directory has a generated name, so the expected slug is worked out with the
  // function that makes slugs.
  const std::string slug = config::repo_slug(repo.path().filename().string());
  auto p = watch(repo.path());
  expect_banner(*p, repo.path(), slug);

  repo.write("src/app.py", "def main():\n    return 2\n");
  auto deadline = Clock::now() + 60s;
  while (!fs::exists(started) && Clock::now() < deadline) p->idle(20ms);
  ASSERT_TRUE(fs::exists(started)) << p->err();
  repo.write("src/other.py", "X = 1\n");  // while the run is going
  put_file(release, "");
  ASSERT_TRUE(p->wait_out("reindexed\n", 2)) << p->out() << p->err();
  p->idle(QUIET);
  EXPECT_EQ(count_of(p->out(), "[watch] change detected, reindexing " + slug + " ...\n"), 2u) << p->out();
  EXPECT_EQ(count_of(p->out(), "[watch] " + slug + " reindexed\n"), 2u);

  // Ctrl+C in the middle of a run ends the command with status 0 and leaves
  // the build lock free.
  fs::remove(started);
  // Both files have to go: without `started` the next call waits again, and a leftover `release`
  // would let it straight through.
  fs::remove(release);
  repo.write("src/app.py", "def main():\n    return 3\n");
  deadline = Clock::now() + 60s;
  while (!fs::exists(started) && Clock::now() < deadline) p->idle(20ms);
  ASSERT_TRUE(fs::exists(started));
  p->interrupt();
  // `release` is not written this time, so the run cannot finish by itself and the exit has to
  // come from the interrupt.
  EXPECT_EQ(p->wait_exit(10s), 0) << p->err();
  EXPECT_FALSE(jobs::lock_state(slug, data_.path()).held);
}

TEST_F(CliWatch, AFailedRunIsReportedAndWatchingGoesOn) {
  GitRepo repo;
  python_repo(repo);
  // SCIP stays on, with no scip-python on PATH: the runs publish degraded.
  auto p = watch(repo.path(), {"--slug", "App", "--no-semantic"});
  expect_banner(*p, repo.path(), "app");
  {
    // The first run fails because the test holds the build lock. It is released at the end of the
    // block, so the next change can be indexed.
    auto held = jobs::build_lock("app", data_.path());
    repo.write("src/app.py", "def main():\n    return 2\n");
    // Waits for the line end, so the comparison below does not see half a message.
    ASSERT_TRUE(p->wait_err("\n")) << p->out();
    EXPECT_EQ(p->err(), "[watch] reindex failed: another index is already running for 'app'\n");
  }
  repo.write("src/app.py", "def main():\n    return 3\n");
  ASSERT_TRUE(p->wait_out("[watch] app reindexed\n")) << p->err();
  EXPECT_EQ(row("app")->status, "degraded");
  // The run's own warnings reach standard error.
  EXPECT_NE(p->err().find("\nwarning: app: SCIP enrichment"), std::string::npos) << p->err();
}

TEST_F(CliWatch, ADeletedRepositoryEndsTheCommand) {
  vorlan::TempDir parent("vorlan-watch-parent-");
  const fs::path dir = parent.path() / "repo";
  // A plain directory without git is enough here, since no run is expected before it is deleted.
  put_file(dir / "a.py", "");
  auto p = watch(dir);
  expect_banner(*p, dir, "repo");
  fs::remove_all(dir);
  EXPECT_EQ(p->wait_exit(10s), 1);
  // Canonical is applied to the parent, because it throws for a path that no longer exists.
  EXPECT_EQ(p->err(), "error: the watched directory " + fs::canonical(parent.path()).string() + "/repo was deleted\n");
}

TEST_F(CliWatch, StartFailuresEndWithStatusOne) {
  vorlan::TempDir parent("vorlan-watch-parent-");
  const fs::path missing = fs::canonical(parent.path()) / "missing";
  VorlanProcess p({"watch", missing.string()}, env());
  EXPECT_EQ(p.wait_exit(10s), 1);
  EXPECT_EQ(p.err(), "error: cannot watch " + missing.string() + ": No such file or directory\n");
  EXPECT_EQ(p.out(), "");

  VorlanProcess bad_slug({"watch", parent.path().string(), "--slug", "..."}, env());
  EXPECT_EQ(bad_slug.wait_exit(10s), 1);
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(bad_slug.err().rfind("error: ", 0), 0u) << bad_slug.err();
  EXPECT_EQ(bad_slug.out(), "");
}

TEST_F(CliWatch, MoreDirectoriesThanTheWatchLimitIsAClearError) {
  // A user namespace of its own gets its own inotify watch limit, lowered here to 5.
  if (vorlan::testing::run_cmd({"unshare", "-Ur", "sh", "-c", "echo 5 > /proc/sys/user/max_inotify_watches"}).status != 0)
    GTEST_SKIP() << "cannot lower the inotify watch limit in a user namespace here";
  vorlan::TempDir parent("vorlan-watch-parent-");
  const fs::path repo = fs::canonical(parent.path());
  // Ten directories and the root need eleven watches, well over the limit of 5.
  for (int i = 0; i < 10; ++i) fs::create_directories(repo / ("d" + std::to_string(i)));
  ProcessOptions o;
  o.env = env();
  o.input = "";
  // Ends the program if it went on watching instead of refusing.
  o.timeout = 30s;
  // sh takes the arguments after the script as $0 and $1, so both paths arrive without extra
  // quoting. The program starts only if the limit could be lowered.
  ProcessResult r = run_process({"unshare", "-Ur", "sh", "-c",
                                 "echo 5 > /proc/sys/user/max_inotify_watches && exec \"$0\" watch \"$1\"",
                                 (fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan").string(), repo.string()},
                                o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: cannot watch " + repo.string() + ": the inotify watch limit is reached after 5 directories", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("/proc/sys/fs/inotify/max_user_watches"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlan::cli
