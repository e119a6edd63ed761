#include "vorlan/common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "support/support.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using vorlan::testing::command_line;
using vorlan::testing::ended_within;
using vorlan::testing::pid_written_to;
using vorlan::testing::put_file;

// How long a process that is meant to end may take, bounded only against a
// hang: after SIGKILL of its owner a child is ended by the kernel or by a
// guardian process, which a loaded machine may keep waiting a while.
constexpr std::chrono::seconds HANG_BOUND{60};

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  return run_process({"sh", "-c", script}, options);
}

bool alive(int pid) { return !ended_within(pid, std::chrono::milliseconds(0)); }

// The command line of a guardian that has just been forked names it only once
// it has run that far: the first one other than `owner_line` (bounded against
// a hang).
std::string guardian_line(int pid, const std::string& owner_line) {
  const auto until = std::chrono::steady_clock::now() + HANG_BOUND;
  std::string line = command_line(pid);
  while (line == owner_line && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    line = command_line(pid);
  }
  return line;
}

std::string command_name(int pid) {
  std::string text = read_file_if_exists("/proc/" + std::to_string(pid) + "/comm").value_or("");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const std::string TETHER_OWNER = (vorlan::testing::build_bin() / "tether_owner").string();

// The owner of a tethered child: the tether_owner program, started from a
// thread that ends at once, checking on it as a service's owner does. Killed
// with SIGKILL, at the latest when this object goes.
class TetherOwner {
 public:
  TetherOwner(const fs::path& dir, const std::vector<std::string>& child) : dir_(dir) {
    std::vector<std::string> argv = {TETHER_OWNER, dir.string()};
    argv.insert(argv.end(), child.begin(), child.end());
    pid_ = static_cast<int>(spawn_detached(argv, dir / "owner.log"));
    child_ = pid_written_to(dir / "child");
    guardian_ = pid_written_to(dir / "guardian");
  }
  // A child left running by a failed test is killed too.
  ~TetherOwner() {
    kill();
    if (child_ > 0 && !ended_within(child_, std::chrono::seconds(5))) ::kill(child_, SIGKILL);
  }
  TetherOwner(const TetherOwner&) = delete;
  TetherOwner& operator=(const TetherOwner&) = delete;

  int pid() const { return pid_; }
  // -1 when the owner did not say in time.
  int child() const { return child_; }
  int guardian() const { return guardian_; }

  // The guardian the owner reports next, once it is not `old`; -1 when none
  // came within HANG_BOUND.
  int guardian_other_than(int old) {
    const auto until = std::chrono::steady_clock::now() + HANG_BOUND;
    while (std::chrono::steady_clock::now() < until) {
      std::string text = read_file_if_exists(dir_ / "guardian").value_or("");
      if (!text.empty() && std::stoi(text) != old) return guardian_ = std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  int pid_ = -1, child_ = -1, guardian_ = -1;
};

TEST(Process, CapturesBothStreamsAndExitStatus) {
  ProcessResult r = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(sh("exit 0").ok());
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  ProcessResult r = run_process({"printf", "%s|", "a b", "$HOME", "*", "'q'", ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b|$HOME|*|'q'||");
}

TEST(Process, DrainsLargeOutputOnBothPipes) {
  // Far more than a pipe buffer on each stream, interleaved.
  ProcessResult r = sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789;"
                       " echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 2000u * 41);
  EXPECT_EQ(r.err.size(), 2000u * 41);
}

TEST(Process, BinaryOutputIsKeptAsBytes) {
  ProcessResult r = run_process({"printf", "a\\000b\\377\\r\\n"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, std::string("a\0b\xff\r\n", 6));
}

TEST(Process, SignalEndIsReported) {
  ProcessResult r = sh("kill -9 $$");
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.ok());
}

TEST(Process, WorkingDirectory) {
  TempDir dir("vorlan-proc-");
  ProcessResult r = run_process({"pwd", "-P"}, {.cwd = dir.path()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, EnvironmentOverlayAndRemoval) {
  ::setenv("VORLAN_PROC_KEEP", "kept", 1);
  ::setenv("VORLAN_PROC_DROP", "dropped", 1);
  ::setenv("VORLAN_PROC_REPLACE", "old", 1);
  ProcessResult r = sh("echo \"$VORLAN_PROC_KEEP,${VORLAN_PROC_DROP-unset},$VORLAN_PROC_REPLACE,$VORLAN_PROC_NEW\"",
                       {.env = {{"VORLAN_PROC_REPLACE", "new"}, {"VORLAN_PROC_NEW", "x=y"}},
                        .unset_env = {"VORLAN_PROC_DROP"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "kept,unset,new,x=y\n");
  // The caller's own environment is untouched.
  EXPECT_STREQ(std::getenv("VORLAN_PROC_DROP"), "dropped");
  EXPECT_STREQ(std::getenv("VORLAN_PROC_REPLACE"), "old");
  ::unsetenv("VORLAN_PROC_KEEP");
  ::unsetenv("VORLAN_PROC_DROP");
  ::unsetenv("VORLAN_PROC_REPLACE");

  EXPECT_THROW(run_process({"true"}, {.env = {{"A=B", "c"}}}), InvalidArgumentError);
  EXPECT_THROW(run_process({"true"}, {.unset_env = {""}}), InvalidArgumentError);
}

TEST(Process, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir("vorlan-proc-");
  put_file(dir.path() / "bin" / "vorlan-proc-hello", "#!/bin/sh\necho hello \"$1\"\n");
  ::chmod((dir.path() / "bin" / "vorlan-proc-hello").c_str(), 0755);
  std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  ProcessResult r = run_process({"vorlan-proc-hello", "you"}, {.env = {{"PATH", path}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "hello you\n");
  // Not on the caller's PATH.
  EXPECT_THROW(run_process({"vorlan-proc-hello"}), ProgramNotFoundError);
  // A non-executable file earlier on PATH is passed over for an executable one;
  // alone, it is a start failure, not a missing program.
  put_file(dir.path() / "bin2" / "vorlan-proc-hello", "#!/bin/sh\necho wrong\n");
  std::string both = (dir.path() / "bin2").string() + ":" + (dir.path() / "bin").string();
  r = run_process({"vorlan-proc-hello"}, {.env = {{"PATH", both}}});
  EXPECT_EQ(r.out, "hello \n");
  try {
    run_process({"vorlan-proc-hello"}, {.env = {{"PATH", (dir.path() / "bin2").string()}}});
    FAIL() << "expected ProcessStartError";
  } catch (const ProgramNotFoundError&) {
    FAIL() << "reported as not found";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(e.error_code(), EACCES);
  }
  // A name with a slash is taken relative to the working directory.
  r = run_process({"./bin/vorlan-proc-hello", "there"}, {.cwd = dir.path()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "hello there\n");
}

TEST(Process, StartFailuresAreDistinct) {
  try {
    run_process({"vorlan-no-such-program-here"});
    FAIL() << "expected ProgramNotFoundError";
  } catch (const ProgramNotFoundError& e) {
    EXPECT_EQ(e.error_code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("vorlan-no-such-program-here"), std::string::npos);
  }
  EXPECT_THROW(run_process({"true"}, {.cwd = "/nonexistent/vorlan/dir"}), ProgramNotFoundError);
  EXPECT_THROW(run_process({}), InvalidArgumentError);

  // Executable bit set but the file cannot be executed: a start failure, not "not found".
  TempDir dir("vorlan-proc-");
  put_file(dir.path() / "bad", "\x7f" "ELF garbage");
  ::chmod((dir.path() / "bad").c_str(), 0755);
  try {
    run_process({(dir.path() / "bad").string()});
    FAIL() << "expected ProcessStartError";
  } catch (const ProgramNotFoundError&) {
    FAIL() << "reported as not found";
  } catch (const ProcessStartError& e) {
    EXPECT_NE(e.error_code(), 0);
  }
}

TEST(Process, StandardInput) {
  std::string big(300000, 'x');
  ProcessResult r = run_process({"wc", "-c"}, {.input = big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stol(r.out), 300000);
  r = run_process({"cat"}, {.input = std::string()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  // A child that never reads its input must not make us fail or hang.
  r = sh("exit 0", {.input = std::string(1 << 20, 'y')});
  EXPECT_TRUE(r.ok());
}

TEST(Process, TimeLimitKillsTheChild) {
  ProcessResult r = sh("echo started; exec sleep 30", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  // A child that closes its pipes but keeps running is still bounded.
  r = sh("exec >/dev/null 2>&1; sleep 30", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  // Within the limit nothing changes.
  r = sh("echo fine", {.timeout = std::chrono::milliseconds(20000)});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "fine\n");
}

// Given a grace, a child out of time may first clean up after itself (git
// removes its config.lock on SIGTERM); without one it is killed at once.
TEST(Process, ATimeLimitWithAGraceLetsTheChildCleanUp) {
  TempDir dir("vorlan-proc-grace-");
  const fs::path lock = dir.path() / "config.lock";
  const std::string script = "echo > '" + lock.string() + "'; trap \"rm -f '" + lock.string() +
                             "'; exit 1\" TERM; echo ready; sleep 30 & wait";
  for (const bool grace : {false, true}) {
    // Time enough for the shell to set its trap.
    ProcessOptions o{.timeout = std::chrono::seconds(1)};
    if (grace) o.timeout_grace = std::chrono::seconds(5);
    ProcessResult r = sh(script, o);
    EXPECT_TRUE(r.timed_out) << grace;
    EXPECT_EQ(r.out, "ready\n") << grace;
    EXPECT_EQ(fs::exists(lock), !grace) << grace;
  }
}

TEST(Process, InterruptEndsTheChildAndUnwinds) {
  reset_interrupt();
  std::thread trigger([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGINT);
  });
  install_interrupt_handler();
  TempDir dir("vorlan-proc-");
  fs::path pid_file = dir.path() / "pid";
  bool interrupted = false;
  try {
    // The child ignores SIGINT, so it has to be killed.
    run_process({"sh", "-c", "trap '' INT; echo $$ > \"$1\"; exec sleep 30", "sh", pid_file.string()});
  } catch (const Interrupted&) {
    interrupted = true;
  }
  trigger.join();
  reset_interrupt();
  EXPECT_TRUE(interrupted);
  std::string pid_text = read_file(pid_file);
  pid_t child = static_cast<pid_t>(std::stol(pid_text));
  // Reaped: the pid is no longer ours to signal.
  EXPECT_NE(::kill(child, 0), 0);
}

TEST(Process, TheChildLeadsAGroupOfItsOwn) {
  ProcessResult r = sh("echo $$; ps -o pgid= -p $$");
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream lines(r.out);
  long pid = 0, group = 0;
  lines >> pid >> group;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

// A stand-in runner serves library code for its scope only; scopes nest.
TEST(ProcessRunnerSeam, AStandInServesItsScopeOnly) {
  class Named : public ProcessRunner {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    ProcessResult run(const std::vector<std::string>&, const ProcessOptions&) override {
      ProcessResult r;
      r.exit_code = 0;
      r.out = name_;
      return r;
    }

   private:
    std::string name_;
  };
  EXPECT_EQ(&process_runner(), &real_process_runner());
  Named outer("outer"), inner("inner");
  {
    ScopedProcessRunner a(outer);
    EXPECT_EQ(process_runner().run({"git"}, {}).out, "outer");
    {
      ScopedProcessRunner b(inner);
      EXPECT_EQ(process_runner().run({"git"}, {}).out, "inner");
    }
    EXPECT_EQ(process_runner().run({"git"}, {}).out, "outer");
  }
  EXPECT_EQ(&process_runner(), &real_process_runner());
  EXPECT_EQ(process_runner().run({"sh", "-c", "echo real"}, {}).out, "real\n");
}

// What the child starts in the background ends with the call, whichever way
// the call ends; a grandchild that keeps no pipe open is the hard case.
TEST(Process, TheChildsGroupNeverOutlivesTheCall) {
  TempDir dir("vorlan-proc-");
  const std::string background = "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; ";
  struct Case {
    std::string script;
    ProcessOptions options;
  };
  const std::vector<Case> cases = {
      {background + "exit 0", {}},
      {background + "exit 3", {}},
      {background + "exec sleep 30", {.timeout = std::chrono::milliseconds(300)}},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "grandchild";
    fs::remove(file);
    ProcessResult r = run_process({"sh", "-c", c.script, "sh", file.string()}, c.options);
    EXPECT_TRUE(ended_within(pid_written_to(file), HANG_BOUND)) << c.script;
  }
}

// SIGKILL gives the caller no chance to clean up: the child and what it
// started still end with it.
TEST(Process, TheChildsGroupDiesWithTheCaller) {
  TempDir dir("vorlan-proc-");
  const fs::path child_file = dir.path() / "child", grandchild_file = dir.path() / "grandchild";
  pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    run_process({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > \"$2\"; echo $$ > \"$1\"; exec sleep 30", "sh",
                 child_file.string(), grandchild_file.string()});
    ::_exit(0);
  }
  const pid_t child = pid_written_to(child_file), grandchild = pid_written_to(grandchild_file);
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended_within(child, HANG_BOUND));
  EXPECT_TRUE(ended_within(grandchild, HANG_BOUND));
}

// A tethered child is any program, knowing nothing of its tether: it ends
// when its owner stops it, is seen to end when it ends by itself, and ends
// with its owner when the owner is killed.
TEST(TetheredChild, EndsWithItsOwnerHoweverTheOwnerEnds) {
  TempDir dir("vorlan-proc-");
  const fs::path log = dir.path() / "log";
  {
    TetheredChild child({"sleep", "30"}, log);
    const int pid = static_cast<int>(child.pid());
    EXPECT_FALSE(child.ended());
    child.stop();
    EXPECT_TRUE(child.ended());
    EXPECT_TRUE(ended_within(pid, HANG_BOUND));
  }
  {
    TetheredChild child({"sh", "-c", "echo bye; exit 3"}, log);
    auto until = std::chrono::steady_clock::now() + HANG_BOUND;
    while (!child.ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(read_file(log), "bye\n");
  }
  TetherOwner owner(dir.path(), {"sleep", "300"});
  ASSERT_GT(owner.child(), 0);
  owner.kill();
  EXPECT_TRUE(ended_within(owner.child(), HANG_BOUND)) << "the child outlived its killed owner";
}

// Nothing but the kernel is left to end the child when its owner and the
// guardian die together (the guardian used to pass for a second copy of its
// owner, and `kill -9 $(pgrep -f ...)` took both); and the thread that
// started the child, long gone by then, did not take it along.
TEST(TetheredChild, EndsWhenItsOwnerAndItsGuardianAreKilledTogether) {
  for (bool guardian_first : {true, false}) {
    SCOPED_TRACE(guardian_first ? "guardian first" : "owner first");
    TempDir dir("vorlan-proc-");
    TetherOwner owner(dir.path(), {"sleep", "300"});
    ASSERT_GT(owner.child(), 0);
    ASSERT_GT(owner.guardian(), 0);
    EXPECT_TRUE(alive(owner.child())) << "the child ended with the thread that started it";
    if (guardian_first) ::kill(owner.guardian(), SIGKILL);
    owner.kill();
    if (!guardian_first) ::kill(owner.guardian(), SIGKILL);
    EXPECT_TRUE(ended_within(owner.child(), HANG_BOUND)) << "the child outlived its owner and its guardian";
  }
}

// A guardian killed alone is replaced at the owner's next check, and the new
// one ends the child when the owner dies; this child has cleared its
// parent-death signal, so nothing else would. Each shows in ps as a guardian,
// not as a second copy of its owner.
TEST(TetheredChild, ItsOwnerReplacesAGuardianThatDied) {
  TempDir dir("vorlan-proc-");
  TetherOwner owner(dir.path(), {TETHER_OWNER, "--without-parent-death-signal", (dir.path() / "ready").string()});
  ASSERT_GT(owner.child(), 0);
  ASSERT_EQ(pid_written_to(dir.path() / "ready"), owner.child());
  const int first = owner.guardian();
  ASSERT_GT(first, 0);
  const std::string owner_line = command_line(owner.pid());
  EXPECT_EQ(guardian_line(first, owner_line), "tether_owner guardian");
  EXPECT_EQ(command_name(first), "tether_owner gu");  // the first 15 bytes

  ::kill(first, SIGKILL);
  const int second = owner.guardian_other_than(first);
  ASSERT_GT(second, 0) << "the owner kept no guardian";
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(guardian_line(second, owner_line), "tether_owner guardian");
  EXPECT_TRUE(alive(owner.child())) << "the child ended with its guardian";

  owner.kill();
  EXPECT_TRUE(ended_within(owner.child(), HANG_BOUND)) << "the child outlived its owner";
  EXPECT_TRUE(ended_within(second, HANG_BOUND));
}

TEST(Process, DescriptorsAreNotInherited) {
  TempDir dir("vorlan-proc-");
  put_file(dir.path() / "f", "x");
  // Inheritable on purpose (no O_CLOEXEC): the child still must not hold it.
  int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = ::fcntl(fd, F_DUPFD, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  ProcessResult r = sh("if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo closed; fi");
  ::close(high);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "closed\n");
}

TEST(Process, GitOptionsDropRepositoryRedirects) {
  ProcessOptions o = git_process_options("/tmp");
  EXPECT_EQ(o.cwd, fs::path("/tmp"));
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                           "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                           "GIT_NAMESPACE"})
    EXPECT_NE(std::find(o.unset_env.begin(), o.unset_env.end(), name), o.unset_env.end()) << name;

  vorlan::testing::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all();
  TempDir other("vorlan-proc-");
  ::setenv("GIT_DIR", (other.path() / "nowhere").c_str(), 1);
  ProcessResult r = run_process({"git", "-C", repo.path().string(), "ls-files"},
                                git_process_options());
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "a.txt\n");
}

TEST(Process, FindProgram) {
  EXPECT_TRUE(find_program("sh", "/nonexistent:/bin:/usr/bin").has_value());
  EXPECT_FALSE(find_program("sh", "/nonexistent").has_value());
  EXPECT_FALSE(find_program("", "/bin").has_value());
}

}  // namespace
