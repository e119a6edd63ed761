// Coordination of the index runs of one repository slug between processes.
//
// Two primitives with a strict division of labour:
//  - the build lock: a BSD flock on a per-slug file, held for a whole index run
//    or removal. It belongs to the open file description, so a second open of
//    the file (even in the holding process) cannot take it, and the kernel
//    drops it when the holder ends: there is no stale-lock state.
//  - the launch record: written once by a process about to spawn a detached
//    index child, it covers the window between the spawn and the moment the
//    child takes the lock.
// Nothing here keeps state in memory; the file system is the only shared
// medium, and every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/time.hpp"
#include "vorlan/config/config.hpp"

namespace vorlan::jobs {

using config::Root;

// Another process (or another guard of this process) is indexing the slug.
// Text: "another index is already running for '<slug>'"; the cause is the
// std::system_error of the refused lock request.
VORLAN_DEFINE_ERROR(BuildLockHeld, Error);

// ---------------------------------------------------------------------------
// Build lock

// Scoped guard over the slug's build lock (config::index_lockfile).
//
// The constructor creates the lock file's missing parent directories, opens the
// file read-write (created 0644 when missing, never truncated on open, always
// close-on-exec so programs the holder starts never keep the lock) and requests
// an exclusive lock without waiting. A refusal or any error of that request
// throws BuildLockHeld at once; the lock is never waited for nor retried. Once
// held, the file's content becomes the holder's process id in decimal.
// Failures to create the directory, open the file or write the id throw
// vorlan::Error (the lock, if taken, is released first).
//
// Destroying the guard closes the descriptor, which releases the lock. The
// lock file itself is never removed: a process may have opened it and not yet
// locked it, and deleting it would let two processes lock two different files
// of one slug.
class BuildLock {
 public:
  explicit BuildLock(std::string_view slug, const Root& root = std::nullopt);
  ~BuildLock();
  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  FileDescriptor fd_;
};

// `auto guard = build_lock(slug);` takes the lock for the guard's scope.
inline BuildLock build_lock(std::string_view slug, const Root& root = std::nullopt) {
  return BuildLock(slug, root);
}

// The result of one probe of a slug's lock.
struct LockProbe {
  bool held = false;
  // When held: the holder's process id read from the lock file, nullopt when
  // unreadable (also in the instant before the holder has written it). When
  // not held: always nullopt. For reporting only.
  std::optional<std::int64_t> pid;
  bool operator==(const LockProbe&) const = default;
};

// Probes the slug's lock. Never creates the lock file; a missing or
// unopenable file reads as not held. A free lock is taken for an instant and
// released, so a build_lock attempted in that instant is refused as busy.
// Only an error of the configuration's path call propagates.
LockProbe lock_state(std::string_view slug, const Root& root = std::nullopt);

// Removes the slug's launch record and then its index log, best effort: a
// missing file or any other failure of either removal is ignored. The lock
// file survives. Only an error of the configuration's path calls propagates.
void clear_job_files(std::string_view slug, const Root& root = std::nullopt);

// ---------------------------------------------------------------------------
// Launch record and job state

// Seconds for which a current launch record without a known child counts as
// "starting".
inline constexpr int STARTUP_GRACE_SECONDS = 120;

// A launch record read back.
struct LaunchRecord {
  UtcTime started_at;  // when the spawning process wrote the record
  std::string log;     // the index log path it chose for the child
  bool operator==(const LaunchRecord&) const = default;
};

// Writes the slug's launch record (config::index_launchfile) as one line of
// JSON, {"started_at": "<UTC now, ISO-8601, +00:00>", "log": "<log_path>"},
// non-ASCII escaped. The text goes to a uniquely named temporary file in the
// record's directory (owner-only, close-on-exec), which is then renamed over
// the record, so readers see the old record or the new one and concurrent
// writers never fail each other. Throws vorlan::Error for any failing step,
// after removing the temporary file; an existing record is then left as it
// was. A log path that is not valid UTF-8 throws InvalidArgumentError before
// anything is written.
void write_launch_record(std::string_view slug, const std::filesystem::path& log_path, const Root& root = std::nullopt);

// The slug's launch record, or nullopt when it is absent or unreadable (also
// when it is not a regular file, never waited on, or longer than 64 KiB): not
// UTF-8, not JSON, not an object, "started_at" or "log" missing, or
// "started_at" not a string holding an ISO-8601 time with a UTC offset. Never
// throws for the record's content or absence. A "log" member that is not a
// JSON string reads as its compact JSON text.
std::optional<LaunchRecord> read_launch_record(std::string_view slug, const Root& root = std::nullopt);

// What job-state derivation needs of a spawned child; the spawning process's
// child handle implements it.
class Reapable {
 public:
  virtual ~Reapable() = default;
  // The child's process id.
  virtual std::int64_t pid() const = 0;
  // The child's exit code once it has ended (reaping it if not yet reaped),
  // nullopt while it runs. Never blocks.
  virtual std::optional<int> poll() = 0;
};

// A Reapable over a child process id of this process, reaped with
// waitpid(WNOHANG). The exit code is the exit status, or minus the signal
// number for a child killed by a signal; it is remembered once reaped.
// poll() throws vorlan::Error when waitpid fails (e.g. the child was reaped
// elsewhere).
class PidChild : public Reapable {
 public:
  explicit PidChild(std::int64_t pid) : pid_(pid) {}
  std::int64_t pid() const override { return pid_; }
  std::optional<int> poll() override;

 private:
  std::int64_t pid_;
  std::optional<int> exit_code_;
};

// Where a slug's index job is: it holds the build lock, it was spawned and
// has not taken the lock yet, it ended before taking it, or the registry says
// "indexing" with no process behind it.
enum class JobPhase { RUNNING, STARTING, FAILED_AT_STARTUP, ABANDONED };
// "running", "starting", "failed-at-startup", "abandoned".
std::string_view to_text(JobPhase phase) noexcept;

// The in-flight state of a slug's index job.
struct JobState {
  JobPhase state = JobPhase::RUNNING;
  std::optional<std::int64_t> pid;   // the lock holder's or the child's id, where known
  std::optional<int> exit_code;      // only for a child that has ended
  std::optional<std::string> log;    // the index log to show
  bool operator==(const JobState&) const = default;
};

// The caller's facts for job_state. The registry facts are plain values so
// that this module does not depend on the registry.
struct JobQuery {
  bool indexed = false;                          // the caller reports the repository as indexed
  std::optional<std::string> registry_status;    // the registry row's status; nullopt: no row
  std::optional<UtcTime> registry_updated_at;    // the row's last-indexed time
  Reapable* child = nullptr;                     // the child this caller spawned; polled, not owned
  Root root;                                     // data root, as for build_lock
  std::optional<UtcTime> now;                    // nullopt: the wall clock
};

// Derives the slug's job state, first match wins:
//  1. lock held                        -> "running", pid from the lock file, the configured index log
//  2. (read the launch record; the log is the record's, else the configured index log)
//  3. the record is current when it exists and registry_updated_at is nullopt
//     or strictly earlier than the record's started_at
//  4. current, child given             -> poll once: "starting" (pid) or "failed-at-startup" (pid, exit code)
//  5. current, no child                -> "starting" below STARTUP_GRACE_SECONDS of age
//                                         (a negative age included), else "failed-at-startup"
//  6. not current, indexed             -> nullopt
//  7. not current, status "indexing"   -> "abandoned"
//  8. otherwise                        -> nullopt (no run in flight)
// Errors of the configuration's path calls and of child->poll() propagate; a
// corrupt or absent record counts as no record.
std::optional<JobState> job_state(std::string_view slug, const JobQuery& query);

}  // namespace vorlan::jobs
