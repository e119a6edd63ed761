/*
 * Checks how a launch record is written, read back and turned into a job state. The record tests
 * write under a fresh root, then look at the raw bytes, the parsed value and the directory for
 * leftovers. The state tests combine a record, a build lock, registry values and a fake child
 * handle, and show which one counts first: a held lock, then a record newer than the row, then the
 * row itself. Age checks pass `now` explicitly, so no test has to wait for the grace period to run
 * out. The last test runs PidChild against real forked processes.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace fs = std::filesystem;

namespace vorlan::jobs {
namespace {

using namespace std::chrono;
using vorlan::testing::put_file;

// Adds the time of day to a calendar date, all in UTC. `us` carries the fraction: at(2024, 1, 1,
// 0, 0, 0, 250000) is a quarter of a second past midnight.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Looks at the direct entries of `dir`, not at subdirectories. `dir` must exist, because the
// iterator throws otherwise.
std::vector<std::string> leftover_temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// googletest builds a new fixture object for each test, so every test has its own root and no
// record or lock carries over.
class LaunchRecordTest : public ::testing::Test {
 protected:
  TempDir root_{"vorlan-jobs-"};
  Root root() const { return root_.path(); }
  fs::path record() const { return config::index_launchfile("demo", root()); }
  // Pastes both values into the JSON unescaped, so pass text that needs no escaping. Going round
  // write_launch_record lets a test choose the start time.
  void put_record(std::string_view started_at, std::string_view log) {
    put_file(record(), "{\"started_at\": \"" + std::string(started_at) + "\", \"log\": \"" + std::string(log) + "\"}");
  }
};

TEST_F(LaunchRecordTest, WritesOneLineOfJsonAndReadsItBack) {
  // The stored time must fall between these two clock readings. A record that dropped the fraction
  // of a second could read back earlier than `before`.
  UtcTime before = utc_now();
  write_launch_record("demo", "/var/log/l\xc3\xb6gs/\xf0\x9f\x93\x9c.log", root());
  UtcTime after = utc_now();

  std::string text = read_file(record());
  static const std::regex form(
      R"(\{"started_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", "log": "/var/log/l\\u00f6gs/\\ud83d\\udcdc\.log"\})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;

  std::optional<LaunchRecord> rec = read_launch_record("demo", root());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->log, "/var/log/l\xc3\xb6gs/\xf0\x9f\x93\x9c.log");
  EXPECT_GE(rec->started_at, before);
  EXPECT_LE(rec->started_at, after);

  // The record must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftover_temporaries(record().parent_path()).empty());
}

TEST_F(LaunchRecordTest, ConcurrentWritersAllSucceedAndTheLastRenameWins) {
  // Holds all 200 possible logs (8 writers, 25 writes each). Only the main thread touches this
  // set, so it needs no lock while the writers run.
  std::set<std::string> payloads;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    for (int k = 0; k < 25; ++k) payloads.insert("/logs/" + std::to_string(t) + "-" + std::to_string(k));
    // `t` is captured by value because the loop changes it while the thread runs; `failures` is
    // shared by reference and therefore atomic.
    writers.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        try {
          write_launch_record("demo", "/logs/" + std::to_string(t) + "-" + std::to_string(k), root());
        } catch (...) {
          // An exception that left the thread function would end the whole program, so it is
          // counted here and checked after the joins.
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::optional<LaunchRecord> rec = read_launch_record("demo", root());
  ASSERT_TRUE(rec);
  // Which write comes last is not fixed, so any payload will do. A match on a complete payload
  // shows that the record is not a mix of two writes.
  EXPECT_TRUE(payloads.count(rec->log)) << rec->log;
  EXPECT_TRUE(leftover_temporaries(record().parent_path()).empty());
}

TEST_F(LaunchRecordTest, AFailedWriteRemovesItsTemporaryAndKeepsTheOldRecord) {
  // The rename cannot replace a non-empty directory.
  fs::create_directories(record() / "occupied");
  EXPECT_THROW(write_launch_record("demo", "/logs/a.log", root()), Error);
  EXPECT_TRUE(fs::is_directory(record()));
  EXPECT_TRUE(leftover_temporaries(record().parent_path()).empty());
  fs::remove_all(record());

  write_launch_record("demo", "/logs/old.log", root());
  std::string old = read_file(record());
  // The byte 0xff cannot occur in UTF-8, so the log is refused, and the earlier record must stay
  // byte for byte the same.
  EXPECT_THROW(write_launch_record("demo", "/logs/\xff.log", root()), InvalidArgumentError);
  EXPECT_EQ(read_file(record()), old);
  EXPECT_TRUE(leftover_temporaries(record().parent_path()).empty());

  // With a regular file as the root, the directories below it cannot be created.
  put_file(root_.path() / "file", "x");
  EXPECT_THROW(write_launch_record("demo", "/logs/a.log", root_.path() / "file"), Error);
}

TEST_F(LaunchRecordTest, CorruptRecordsReadAsNone) {
  EXPECT_EQ(read_launch_record("demo", root()), std::nullopt);  // absent
  // Wrong top-level types, cut-off text, missing members, times without an offset or of the wrong
  // type, and a log that is not UTF-8. Each must read as no record instead of throwing.
  const std::string bad[] = {
      "",
      "[]",
      "5",
      "\"2024-01-01T00:00:00+00:00\"",
      "not json",
      "{\"started_at\": \"2024-01-01T00:00:00+00:00\"",
      "{\"started_at\": \"2024-01-01T00:00:00+00:00\"}",
      "{\"log\": \"/l\"}",
      "{\"started_at\": \"2024-01-01T00:00:00\", \"log\": \"/l\"}",
      "{\"started_at\": \"2024-01-01\", \"log\": \"/l\"}",
      "{\"started_at\": 1704067200, \"log\": \"/l\"}",
      "{\"started_at\": null, \"log\": \"/l\"}",
      "{\"started_at\": \"2024-01-01T00:00:00+00:00\", \"log\": \"/l\xff\"}",
  };
  for (const std::string& text : bad) {
    put_file(record(), text);
    EXPECT_EQ(read_launch_record("demo", root()), std::nullopt) << text;
  }
  // The file has to go first, since a directory cannot be created over it. A path that exists but
  // cannot be read as a file also counts as no record.
  fs::remove(record());
  fs::create_directories(record());
  EXPECT_EQ(read_launch_record("demo", root()), std::nullopt);
}

TEST_F(LaunchRecordTest, ReadsOffsetsOtherMembersAndNonStringLogs) {
  // 02:00:00.25 at offset +02:00 is 00:00:00.25 UTC, hence the 250000 microseconds. The unknown
  // member, the member order and the final newline make no difference.
  put_file(record(), "{\"extra\": [1], \"log\": \"/l\", \"started_at\": \"2024-01-01T02:00:00.25+02:00\"}\n");
  EXPECT_EQ(read_launch_record("demo", root()), (LaunchRecord{at(2024, 1, 1, 0, 0, 0, 250000), "/l"}));
  // `Z` is accepted as an offset, and a log that is a number comes back as its text.
  put_file(record(), "{\"started_at\": \"2024-01-01T00:00:00Z\", \"log\": 5}");
  EXPECT_EQ(read_launch_record("demo", root()), (LaunchRecord{at(2024, 1, 1, 0, 0, 0), "5"}));
}

// A child handle the test controls.
struct FakeChild : Reapable {
  std::int64_t id = 4321;
  // Empty while the child is still running; a test sets it to make the child look ended.
  std::optional<int> code;
  // Counts the calls to poll(), so a test can prove that job_state left the handle alone.
  int polls = 0;
  std::int64_t pid() const override { return id; }
  std::optional<int> poll() override {
    ++polls;
    return code;
  }
};

class JobStateTest : public LaunchRecordTest {
 protected:
  std::string configured_log() const { return config::index_log("demo", root()).string(); }
  // t0 and t0_text must name the same instant, because tests write the text into the record and do
  // arithmetic on the time point.
  const UtcTime t0 = at(2024, 5, 1, 12, 0, 0);
  const std::string t0_text = "2024-05-01T12:00:00+00:00";
};

TEST_F(JobStateTest, AHeldLockIsRunningWhateverElseSays) {
  // The record, the ended child and the "indexing" row all point elsewhere, yet the held lock
  // decides. The pid comes from the lock and the log is the configured one, not /rec.log.
  put_record(t0_text, "/rec.log");
  FakeChild child;
  child.code = 1;
  auto guard = build_lock("demo", root());
  for (bool indexed : {false, true}) {
    auto st = job_state("demo", {.indexed = indexed, .registry_status = "indexing", .child = &child, .root = root()});
    EXPECT_EQ(st, (JobState{JobPhase::RUNNING, ::getpid(), std::nullopt, configured_log()}));
  }
  EXPECT_EQ(child.polls, 0);
  // Emptying the file does not release the lock: the job is still running, but its pid is no
  // longer known.
  put_file(config::index_lockfile("demo", root()), "");
  EXPECT_EQ(job_state("demo", {.root = root()}), (JobState{JobPhase::RUNNING, std::nullopt, std::nullopt, configured_log()}));
}

TEST_F(JobStateTest, RunningWhenAnotherProcessHoldsTheLock) {
  // `up` carries the child's ready byte to the parent; closing `down` in the parent tells the
  // child to stop.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  Root r = root();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // The child keeps the lock until read() reports end of file. That needs its own copy of
    // down[1] closed, or it would wait for itself. It leaves through _exit, so it does not run the
    // parent's remaining tests or exit handlers.
    try {
      auto guard = build_lock("demo", r);
      (void)!::write(up[1], "L", 1);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char c = 0;
  // The byte is sent after the lock is taken, so the probe below cannot run too early. If the
  // child failed, read() returns 0 and the test stops here.
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  EXPECT_EQ(job_state("demo", {.root = root()}), (JobState{JobPhase::RUNNING, pid, std::nullopt, configured_log()}));
  ::close(down[1]);
  ::close(up[0]);
  // Waiting for the child's end guarantees that the lock is free before the next probe. With no
  // lock, record or row there is no state to report.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(job_state("demo", {.root = root()}), std::nullopt);
}

TEST_F(JobStateTest, ARecordIsCurrentOnlyWhenStrictlyNewerThanTheRow) {
  put_record(t0_text, "/rec.log");
  // One second after the record is well inside the grace period, so a current record shows as
  // STARTING and just the registry values differ between the checks.
  const UtcTime now = t0 + seconds(1);
  // Equal time: not current, so the row governs.
  EXPECT_EQ(job_state("demo", {.registry_status = "indexing", .registry_updated_at = t0, .root = root(), .now = now}),
            (JobState{JobPhase::ABANDONED, std::nullopt, std::nullopt, "/rec.log"}));
  // A microsecond later: the current attempt.
  EXPECT_EQ(job_state("demo", {.registry_status = "indexing", .registry_updated_at = t0 - microseconds(1),
                               .root = root(), .now = now}),
            (JobState{JobPhase::STARTING, std::nullopt, std::nullopt, "/rec.log"}));
  // No registry time: any readable record is current, even when indexed.
  EXPECT_EQ(job_state("demo", {.indexed = true, .registry_status = "indexed", .root = root(), .now = now}),
            (JobState{JobPhase::STARTING, std::nullopt, std::nullopt, "/rec.log"}));
}

TEST_F(JobStateTest, WithoutAChildTheGracePeriodDecides) {
  put_record(t0_text, "/rec.log");
  struct Case {
    UtcTime now;
    JobPhase state;
  };
  // The limit is exact: 119.9 seconds is still starting, 120 seconds is a failure. A record from
  // the future has a negative age and so counts as young.
  const Case cases[] = {
      {t0 + milliseconds(119900), JobPhase::STARTING},
      {t0 + seconds(120), JobPhase::FAILED_AT_STARTUP},
      {t0 + hours(5), JobPhase::FAILED_AT_STARTUP},
      {t0 - seconds(30), JobPhase::STARTING},  // record from the future
      {t0, JobPhase::STARTING},
  };
  for (const Case& c : cases)
    EXPECT_EQ(job_state("demo", {.root = root(), .now = c.now}),
              (JobState{c.state, std::nullopt, std::nullopt, "/rec.log"}))
        << to_text(c.state);
  // Without `now`, the wall clock: a record written just now is starting.
  write_launch_record("demo", "/fresh.log", root());
  EXPECT_EQ(job_state("demo", {.root = root()}), (JobState{JobPhase::STARTING, std::nullopt, std::nullopt, "/fresh.log"}));
}

TEST_F(JobStateTest, AChildHandleIsPolledOnlyForTheCurrentAttempt) {
  put_record(t0_text, "/rec.log");
  FakeChild child;
  const UtcTime late = t0 + hours(1);  // the child handle outranks the grace period
  // After an hour the grace period alone would give FAILED_AT_STARTUP, but a child that is still
  // running keeps the attempt STARTING and supplies the pid.
  EXPECT_EQ(job_state("demo", {.child = &child, .root = root(), .now = late}),
            (JobState{JobPhase::STARTING, 4321, std::nullopt, "/rec.log"}));
  // Exit code 0 is a startup failure as well: the child has ended while its attempt is current and
  // the lock is free.
  child.code = 0;
  EXPECT_EQ(job_state("demo", {.child = &child, .root = root(), .now = late}),
            (JobState{JobPhase::FAILED_AT_STARTUP, 4321, 0, "/rec.log"}));
  child.code = -9;
  EXPECT_EQ(job_state("demo", {.child = &child, .root = root()}),
            (JobState{JobPhase::FAILED_AT_STARTUP, 4321, -9, "/rec.log"}));
  // One poll for each of the three calls so far; the count must not move in the next call, where
  // the row is newer than the record.
  EXPECT_EQ(child.polls, 3);

  // Not current: the handle is left alone.
  EXPECT_EQ(job_state("demo", {.indexed = true, .registry_status = "indexed", .registry_updated_at = t0 + seconds(1),
                               .child = &child, .root = root()}),
            std::nullopt);
  EXPECT_EQ(child.polls, 3);
}

TEST_F(JobStateTest, WithoutACurrentAttemptTheRowGoverns) {
  // The row is ten seconds newer than the record, so no case here has a current attempt.
  const UtcTime row = t0 + seconds(10);
  struct Case {
    bool with_record;
    bool indexed;
    std::optional<std::string> status;
    std::optional<JobState> want;
  };
  const std::optional<std::string> none;
  // ABANDONED needs the exact status "indexing" and no index. The record, though not current,
  // still supplies the log when there is one.
  const Case cases[] = {
      {true, false, "indexing", JobState{JobPhase::ABANDONED, std::nullopt, std::nullopt, "/rec.log"}},
      {false, false, "indexing", JobState{JobPhase::ABANDONED, std::nullopt, std::nullopt, ""}},  // configured log
      {true, true, "indexing", std::nullopt},
      {false, true, "indexing", std::nullopt},
      {true, false, "failed", std::nullopt},
      {false, false, "indexed", std::nullopt},
      {false, false, none, std::nullopt},
      {true, false, "INDEXING", std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous case, so that `with_record` false really means none.
    // Removing an absent file is not an error.
    fs::remove(record());
    if (c.with_record) put_record(t0_text, "/rec.log");
    std::optional<JobState> want = c.want;
    if (want && want->log == "") want->log = configured_log();
    EXPECT_EQ(job_state("demo", {.indexed = c.indexed, .registry_status = c.status, .registry_updated_at = row,
                                 .root = root()}),
              want)
        << c.with_record << c.indexed << c.status.value_or("<none>");
  }
}

TEST_F(JobStateTest, ACorruptRecordCountsAsNoRecord) {
  FakeChild child;
  for (std::string text : {"[]", "{\"started_at\": \"2024-05-01T12:00:00\", \"log\": \"/rec.log\"}",
                           "{\"started_at\": \"2024-05-01T12:00:00+00:00\"}"}) {
    put_file(record(), text);
    // No registry time is given, so any readable record would be current here. ABANDONED with the
    // configured log shows that neither the time nor the log of the corrupt text was used.
    EXPECT_EQ(job_state("demo", {.registry_status = "indexing", .child = &child, .root = root()}),
              (JobState{JobPhase::ABANDONED, std::nullopt, std::nullopt, configured_log()}))
        << text;
    EXPECT_EQ(job_state("demo", {.registry_status = "failed", .child = &child, .root = root()}), std::nullopt);
  }
  EXPECT_EQ(child.polls, 0);
}

TEST(PidChild, ReapsARealChildAndRemembersItsCode) {
  // The child stays alive until the parent closes gate[1], so the first poll is certain to find it
  // running.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) > 0) {
    }
    ::_exit(3);
  }
  ::close(gate[0]);
  PidChild child(pid);
  EXPECT_EQ(child.pid(), pid);
  EXPECT_EQ(child.poll(), std::nullopt);
  ::close(gate[1]);
  std::optional<int> code;
  while (!(code = child.poll())) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(code, 3);
  // The system forgets a child once it is reaped, so a second wait could not deliver the code
  // again; PidChild has to keep it.
  EXPECT_EQ(child.poll(), 3);  // already reaped, remembered

  // This child just pauses, so the signal is what ends it. Death by signal is reported as the
  // negated signal number.
  pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    ::pause();
    ::_exit(0);
  }
  PidChild victim(killed);
  ::kill(killed, SIGKILL);
  while (!(code = victim.poll())) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(code, -SIGKILL);

  // Waiting for a process that is not a child fails, and that must surface as an Error, not as
  // "still running".
  PidChild stranger(::getpid());  // not our child
  EXPECT_THROW(stranger.poll(), Error);
}

}  // namespace
}  // namespace vorlan::jobs
