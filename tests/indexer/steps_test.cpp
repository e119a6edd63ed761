/*
 * Runs real child processes through detail::run and checks what the caller gets: a StepResult when
 * the program exits with 0, otherwise an exception whose text names the step. The tests vary the
 * directory, environment overlay, time limit and standard input. A program that cannot be found
 * becomes MissingBinaryError, a failing exit or an expired limit becomes IndexingError, and a file
 * that may not be run keeps its ProcessStartError.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::indexer;
using namespace vorlan::testing;
using vorlan::testing::error_text;

TEST(StepRunner, SuccessReturnsBothOutputsAsText) {
  TempDir dir("vorlan-step-");
  // The shell writes a CR LF b CR c and the byte 0xFF. CR LF and the lone CR each come back as one
  // newline, and 0xFF, which cannot occur in UTF-8, as the three bytes of U+FFFD.
  StepResult r = detail::run({"sh", "-c", "printf 'a\\r\\nb\\rc\\377'; printf warn >&2", "x"}, dir.path(), "demo");
  EXPECT_EQ(r.args, (std::vector<std::string>{"sh", "-c", "printf 'a\\r\\nb\\rc\\377'; printf warn >&2", "x"}));
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text, "a\nb\nc\xEF\xBF\xBD");  // newlines unified, stray byte replaced
  EXPECT_EQ(r.stderr_text, "warn");
  // The working directory is the one given.
  r = detail::run({"pwd", "-P"}, dir.path(), "pwd");
  // pwd -P resolves symbolic links, so the expected path must be canonical too.
  EXPECT_EQ(r.stdout_text, fs::canonical(dir.path()).string() + "\n");
}

TEST(StepRunner, EnvironmentOverlay) {
  TempDir dir("vorlan-step-");
  ScopedEnv inherited("VORLAN_STEP_INHERITED", "yes");
  StepResult r = detail::run({"sh", "-c", "echo \"$VORLAN_STEP_INHERITED/${VORLAN_STEP_NEW-unset}\""},
                             dir.path(), "env", {{"VORLAN_STEP_NEW", "1"}});
  EXPECT_EQ(r.stdout_text, "yes/1\n");
  // Without the overlay the same script prints unset: the first call's variable reached that child
  // and did not stay in this process.
  r = detail::run({"sh", "-c", "echo \"$VORLAN_STEP_INHERITED/${VORLAN_STEP_NEW-unset}\""}, dir.path(), "env");
  EXPECT_EQ(r.stdout_text, "yes/unset\n");
  // The overlay's PATH is where the program is looked up.
  make_script(dir.path() / "bin", "vorlan-step-tool", "echo found\n");
  r = detail::run({"vorlan-step-tool"}, dir.path(), "tool",
                  {{"PATH", (dir.path() / "bin").string() + ":" + system_path()}});
  EXPECT_EQ(r.stdout_text, "found\n");
}

TEST(StepRunner, FailuresBecomeTheRunsErrors) {
  TempDir dir("vorlan-step-");
  const std::string missing = "step x failed: vorlan-no-such-tool not found on PATH \xE2\x80\x94 run setup.sh";
  try {
    detail::run({"vorlan-no-such-tool", "arg"}, dir.path(), "step x");
    FAIL() << "expected MissingBinaryError";
  } catch (const MissingBinaryError& e) {
    EXPECT_EQ(std::string(e.what()), missing);
    EXPECT_STREQ(e.type_name(), "MissingBinaryError");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), ProgramNotFoundError);
  }
  // A working directory that does not exist reads the same.
  EXPECT_EQ(error_text<Error>([&] { detail::run({"vorlan-no-such-tool"}, dir.path() / "gone", "step x"); }), missing);

  // The first line, which callers keep as the reason, ends with the
  // program's own explanation: from standard error, else standard output.
  struct Case {
    std::vector<std::string> cmd;
    std::string message;
  };
  // After the step and command come the reason, if any, then standard output, a newline and
  // standard error. In the second case the reason is err, the first non-blank line of standard
  // error, trimmed. In the third, standard error is blank, so standard output supplies it. Death
  // by a signal without output reads like a plain failure.
  std::vector<Case> cases = {
      {{"sh", "-c", "exit 1"}, "build failed (sh -c exit 1):\n\n"},
      {{"sh", "-c", "echo out; echo; echo '  err ' >&2; echo more >&2; exit 3"},
       "build failed (sh -c echo out; echo; echo '  err ' >&2; echo more >&2; exit 3): err\nout\n\n\n  err \nmore\n"},
      {{"sh", "-c", "echo; echo 'TS6053: not found'; echo second; echo ' ' >&2; exit 2"},
       "build failed (sh -c echo; echo 'TS6053: not found'; echo second; echo ' ' >&2; exit 2): TS6053: not found\n"
       "\nTS6053: not found\nsecond\n\n \n"},
      {{"sh", "-c", "kill -9 $$"}, "build failed (sh -c kill -9 $$):\n\n"},
  };
  for (const auto& c : cases) {
    try {
      detail::run(c.cmd, dir.path(), "build");
      ADD_FAILURE() << "expected IndexingError";
    } catch (const MissingBinaryError&) {
      ADD_FAILURE() << "not a missing program";
    } catch (const IndexingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(first_visible_line(e.what()), c.message.substr(0, c.message.find('\n')));
    }
  }
  // A program that may not be run is not reported as missing.
  vorlan::testing::put_file(dir.path() / "plain", "#!/bin/sh\n");
  EXPECT_THROW(detail::run({(dir.path() / "plain").string()}, dir.path(), "plain"), ProcessStartError);
  try {
    detail::run({(dir.path() / "plain").string()}, dir.path(), "plain");
  } catch (const IndexingError&) {
    ADD_FAILURE() << "a start failure other than not-found passes unchanged";
  } catch (const ProcessStartError&) {
  }
}

// A step that runs out of time is killed with everything it started, and the
// error says so.
TEST(StepRunner, AStepOutOfTimeIsKilledWithItsGroup) {
  TempDir dir("vorlan-step-");
  const fs::path grandchild = dir.path() / "grandchild";
  // The background sleep drops its output so that it does not hold the step's pipes open, and its
  // pid goes to the file named by $1. The text echoed before the limit must still appear in the
  // error.
  const std::vector<std::string> cmd = {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; echo begun; exec sleep 30",
                                        "sh", grandchild.string()};
  try {
    detail::run(cmd, dir.path(), "slow step", {}, {}, std::chrono::milliseconds(300));
    ADD_FAILURE() << "expected IndexingError";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), "slow step timed out after 300 ms and was killed with its process group (sh -c " +
                                         cmd[2] + " sh " + grandchild.string() + "):\nbegun\n\n");
  }
  // The grandchild would sleep for 30 seconds, so its end within two shows that the whole group
  // was killed.
  EXPECT_TRUE(vorlan::testing::ended_within(vorlan::testing::pid_written_to(grandchild), std::chrono::seconds(2)));
}

// A step reads /dev/null, whatever this process's standard input is: here a
// pipe that never ends, as a terminal nobody types into.
TEST(StepRunner, StepsReadDevNull) {
  TempDir dir("vorlan-step-");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::dup2(pipe_fds[0], 0);
  ::close(pipe_fds[0]);
  std::string out;
  try {
    // On the inherited pipe cat would block, because the write end stays open; on /dev/null it
    // ends at once and readlink names the file. The limit bounds the wait if that breaks.
    out = detail::run({"sh", "-c", "cat; readlink /proc/self/fd/0"}, dir.path(), "reader", {}, {},
                      std::chrono::seconds(20))
              .stdout_text;
  } catch (const IndexingError& e) {
    // Caught here so that the lines below still give this process its own standard input back.
    ADD_FAILURE() << e.what();
  }
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipe_fds[1]);
  EXPECT_EQ(out, "/dev/null\n");
}

}  // namespace
