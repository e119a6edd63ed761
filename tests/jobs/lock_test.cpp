/*
 * Checks that one build at a time can hold a slug's lock, within a process and across processes,
 * and that the lock goes away with its guard or its process. Real child processes stand in for
 * other builds: a child sends a byte once it holds the lock, and the parent then probes or
 * competes for it. Further tests cover what a probe reads from the lock file, how file system
 * errors differ from a busy lock, how slugs are quoted and what clear_job_files removes.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace fs = std::filesystem;

// POSIX leaves this declaration to the program. It is passed on so that the spawned program gets
// this process's environment.
extern char** environ;

namespace vorlan::jobs {
namespace {

using vorlan::testing::put_file;

// A child process made by fork() that runs `body` and exits with its result;
// the parent talks to it through two pipes.
class Forked {
 public:
  // `body` receives the descriptor to write to and the one to read from, and its int result
  // becomes the exit code. The child never returns from this constructor.
  template <class Body>
  explicit Forked(Body body) {
    int up[2], down[2];
    // Close-on-exec keeps programs started later from inheriting the pipe ends, which would hide
    // an end of file.
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Stays 99 if `body` throws, which tells an unexpected exception from the codes the bodies
      // return.
      int rc = 99;
      try {
        rc = body(up[1], down[0]);
      } catch (...) {
      }
      ::_exit(rc);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~Forked() {
    // After wait() pid_ is -1, so a process that has been reaped, and whose number may be in use
    // again, is not signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  pid_t pid() const { return pid_; }
  // Blocks until the child writes one byte (or ends); returns it, or -1.
  int await_byte() {
    // Send plain ASCII: where char is signed, the byte 0xff would look like the -1 that means the
    // child ended.
    char c;
    ssize_t n;
    do n = ::read(from_child_, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 ? c : -1;
  }
  // Raw wait status.
  int wait() {
    // Call this once, and only when the child is ending or has been killed, as it blocks until
    // then. Copy pid() beforehand if it is needed later.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

void send_byte(int fd, char c) { (void)!::write(fd, &c, 1); }
void block_until_closed(int fd) {
  char c;
  // Only end of file stops the loop; bytes and interrupted reads do not.
  while (::read(fd, &c, 1) != 0) {
  }
}

class BuildLockTest : public ::testing::Test {
 protected:
  TempDir root_{"vorlan-jobs-"};
  Root root() const { return root_.path(); }
  fs::path lockfile(std::string_view slug) const { return config::index_lockfile(slug, root()); }
};

TEST_F(BuildLockTest, SecondGuardInTheSameProcessIsRefusedAndTheFirstKeepsTheLock) {
  auto guard = build_lock("demo", root());
  // The file holds the bare decimal pid, with no newline.
  EXPECT_EQ(read_file(lockfile("demo")), std::to_string(::getpid()));
  try {
    auto second = build_lock("demo", root());
    FAIL() << "second guard was granted";
  } catch (const BuildLockHeld& e) {
    EXPECT_STREQ(e.what(), "another index is already running for 'demo'");
    EXPECT_STREQ(e.type_name(), "BuildLockHeld");
    // Must stop the test when empty, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::system_error& os) {
      EXPECT_EQ(os.code().value(), EWOULDBLOCK);
    }
  }
  // The refused attempt's close did not release the holder's lock, and the
  // probe from inside the holding process sees it held.
  EXPECT_EQ(lock_state("demo", root()), (LockProbe{true, ::getpid()}));
  EXPECT_THROW(build_lock("demo", root()), BuildLockHeld);

  // Another slug has its own lock.
  auto other = build_lock("other", root());
  EXPECT_TRUE(lock_state("other", root()).held);
}

TEST_F(BuildLockTest, AnErrorInsideTheGuardedWorkReleasesTheLock) {
  try {
    // Unwinding destroys the guard before the handler below runs, so the lock is free by the time
    // of the next probe.
    auto guard = build_lock("demo", root());
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stage failed");
  }
  EXPECT_EQ(lock_state("demo", root()), LockProbe{});
  auto again = build_lock("demo", root());
  EXPECT_TRUE(lock_state("demo", root()).held);
}

TEST_F(BuildLockTest, ExcludesAcrossProcessesAndTheHoldersDeathReleases) {
  Root r = root();
  // Holds the lock until the parent closes its pipe end or kills the child; the byte goes out
  // after the lock is taken, so await_byte() also orders the two processes.
  Forked holder([r](int up, int down) {
    auto guard = build_lock("demo", r);
    send_byte(up, 'L');
    block_until_closed(down);
    return 0;
  });
  ASSERT_EQ(holder.await_byte(), 'L');

  EXPECT_THROW(build_lock("demo", root()), BuildLockHeld);
  EXPECT_EQ(lock_state("demo", root()), (LockProbe{true, holder.pid()}));

  // Another process is refused too.
  Forked contender([r](int, int) {
    try {
      auto guard = build_lock("demo", r);
    } catch (const BuildLockHeld&) {
      return 7;
    }
    return 0;
  });
  // 7 means refused, 0 would mean the lock was granted twice, and 99 that something else was
  // thrown.
  int status = contender.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(lock_state("demo", root()).held);

  // Killing the holder releases the lock; the file keeps its id.
  pid_t old = holder.pid();
  ::kill(old, SIGKILL);
  // kill() does not wait for the death, so the probe must come after this.
  holder.wait();
  EXPECT_EQ(lock_state("demo", root()), LockProbe{});
  // The old pid remains in the file, yet the probe above reported a free lock: the content counts
  // only while the lock is held.
  EXPECT_EQ(read_file(lockfile("demo")), std::to_string(old));
  auto guard = build_lock("demo", root());
  EXPECT_EQ(read_file(lockfile("demo")), std::to_string(::getpid()));
}

TEST_F(BuildLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
  pid_t sleeper = -1;
  {
    // The guard ends while `sleep` is still running. Had the program inherited the lock's
    // descriptor, the lock would stay held for up to a minute.
    auto guard = build_lock("demo", root());
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  EXPECT_EQ(lock_state("demo", root()), LockProbe{});
  EXPECT_NO_THROW(build_lock("demo", root()));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST_F(BuildLockTest, ProbeOfANeverLockedSlugCreatesNothing) {
  EXPECT_EQ(lock_state("demo", root()), LockProbe{});
  EXPECT_FALSE(fs::exists(lockfile("demo").parent_path()));
}

TEST_F(BuildLockTest, ProbeReadsWhatTheLockFileHolds) {
  auto guard = build_lock("demo", root());
  struct Case {
    std::string content;
    std::optional<std::int64_t> pid;
  };
  // After trimming, the whole text must be one signed decimal number. The two padded cases sit on
  // the 32-byte limit: 2 digits and 30 spaces push the 5 to byte 33, while 31 spaces leave it as
  // byte 32. Literals are split after a hex escape because following digits would be taken as part
  // of it.
  const Case cases[] = {
      {"", std::nullopt},
      {"not a pid", std::nullopt},
      {"  4242\n", 4242},
      {"+17", 17},
      {"-3", -3},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"\xff" "12", std::nullopt},
      {"\xe2\x80\x83" "99\xe2\x80\x83", 99},           // Unicode white space trimmed
      {"77" + std::string(30, ' ') + "5", 77},          // only the first 32 bytes are read
      {std::string(31, ' ') + "5", 5},
      {"99999999999999999999999999", std::nullopt},     // beyond any process id
  };
  for (const Case& c : cases) {
    // Rewrite the content through a second description: the lock stays held.
    put_file(lockfile("demo"), c.content);
    EXPECT_EQ(lock_state("demo", root()), (LockProbe{true, c.pid})) << c.content;
  }
}

TEST_F(BuildLockTest, FileSystemFailuresAreNotABusyLock) {
  put_file(root_.path() / "file", "x");
  Root blocked = root_.path() / "file";
  try {
    auto guard = build_lock("demo", blocked);
    FAIL() << "lock taken below a regular file";
  } catch (const BuildLockHeld&) {
    FAIL() << "reported as busy";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create directory"), std::string::npos) << e.what();
  }
  // The probe does not throw for the same blocked path; it reports the lock as free.
  EXPECT_EQ(lock_state("demo", blocked), LockProbe{});
}

TEST(BuildLockMessage, QuotesTheSlugLikeAPrintableRepresentation) {
  struct Case {
    std::string_view slug, quoted;
  };
  // Single quotes are used unless the text contains a single quote and no double quote; with both,
  // the single quote is escaped. Printable non-ASCII text is kept, other characters and invalid
  // bytes are escaped.
  const Case cases[] = {
      {"demo", "'demo'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},
      {"ls\xe2\x80\xa8", "'ls\\u2028'"},
      {"bad\xff", "'bad\\xff'"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorlan::quote_repr(c.slug), c.quoted) << c.slug;
}

TEST_F(BuildLockTest, ClearJobFilesIsBestEffortAndKeepsTheLockFile) {
  { auto guard = build_lock("demo", root()); }
  EXPECT_NO_THROW(clear_job_files("demo", root()));  // neither file exists

  fs::path launch = config::index_launchfile("demo", root());
  fs::path log = config::index_log("demo", root());
  put_file(launch, "{}");
  put_file(log, "output");
  clear_job_files("demo", root());
  EXPECT_FALSE(fs::exists(launch));
  EXPECT_FALSE(fs::exists(log));

  // A record that cannot be removed does not stop the log's removal.
  fs::create_directories(launch / "child");
  put_file(log, "output");
  EXPECT_NO_THROW(clear_job_files("demo", root()));
  EXPECT_TRUE(fs::exists(launch));
  EXPECT_FALSE(fs::exists(log));
  // Deleting a lock file that is in use would let a newcomer create and lock a different file at
  // the same path.
  EXPECT_TRUE(fs::exists(lockfile("demo")));
}

}  // namespace
}  // namespace vorlan::jobs
