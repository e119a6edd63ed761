/*
 * Keeps a slug's launch record on disk, polls spawned children and folds both, with the lock
 * probe, into one job state. job_state asks the lock first, since a held lock outranks the record
 * and the registry. Only with the lock free does it read the record, and it polls a child only
 * while that record is current. The registry's status is the last resort.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/jobs/jobs.hpp"

namespace fs = std::filesystem;

namespace vorlan::jobs {
namespace {
// A launch record holds a time and a log path.
constexpr std::size_t LAUNCH_RECORD_LIMIT = 64 * 1024;
}  // namespace

void write_launch_record(std::string_view slug, const fs::path& log_path, const Root& root) {
  fs::path path = config::index_launchfile(slug, root);
  const std::string log_text = log_path.string();
  // Checked before any directory or file is touched; the message replaces the bad bytes so that it
  // is itself readable text.
  if (!is_valid_utf8(log_text)) throw InvalidArgumentError("log path is not valid UTF-8: " + decode_utf8_replace(log_text));

  vorlan::create_directories(path.parent_path());

  std::string text = "{\"started_at\": ";
  append_json_string(text, utc_now_iso(), true);
  text += ", \"log\": ";
  append_json_string(text, log_text, true);
  text += "}";

  write_file_atomically(path, text, {.mode = 0600});
}

std::optional<LaunchRecord> read_launch_record(std::string_view slug, const Root& root) {
  fs::path path = config::index_launchfile(slug, root);
  std::optional<std::string> bytes;
  try {
    // Read for every card of every poll: a FIFO here must not hold the cards up.
    bytes = read_regular_file(path, LAUNCH_RECORD_LIMIT);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  Json doc = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // also a parse failure (discarded value)
  auto started = doc.find("started_at");
  auto log = doc.find("log");
  if (started == doc.end() || log == doc.end() || !started->is_string()) return std::nullopt;
  std::optional<UtcTime> at = parse_iso_utc(started->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  LaunchRecord rec;
  rec.started_at = *at;
  // A "log" of null is therefore accepted and reads as the four letters null.
  rec.log = log->is_string() ? log->get<std::string>() : dump_json(*log, JSON_COMPACT_UTF8);
  return rec;
}

std::optional<int> PidChild::poll() {
  // A reaped child cannot be waited for again: a second waitpid would fail, so the remembered code
  // answers later polls.
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Saved first, because building the message may overwrite errno.
    int err = errno;
    throw Error("cannot poll child " + std::to_string(pid_) + ": " + std::system_category().message(err));
  }
  if (r == 0) return std::nullopt;
  // The sign tells the two endings apart: exit(3) gives 3, a child killed by signal 9 gives -9.
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_code_ = -WTERMSIG(status);
  else return std::nullopt;
  return exit_code_;
}

std::string_view to_text(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::RUNNING: return "running";
    case JobPhase::STARTING: return "starting";
    case JobPhase::FAILED_AT_STARTUP: return "failed-at-startup";
    case JobPhase::ABANDONED: return "abandoned";
  }
  return "abandoned";
}

std::optional<JobState> job_state(std::string_view slug, const JobQuery& q) {
  LockProbe probe = lock_state(slug, q.root);
  if (probe.held) return JobState{JobPhase::RUNNING, probe.pid, std::nullopt, config::index_log(slug, q.root).string()};

  std::optional<LaunchRecord> rec = read_launch_record(slug, q.root);
  std::string log = rec ? rec->log : config::index_log(slug, q.root).string();
  // Strictly later: a record and a registry row both stamped 12:00:00 make the record not current.
  bool current = rec && (!q.registry_updated_at || rec->started_at > *q.registry_updated_at);

  if (current && q.child) {
    // No grace period applies to a known child: while it runs it stays STARTING, however old the
    // record. Once ended it is FAILED_AT_STARTUP even with exit code 0.
    std::optional<int> code = q.child->poll();
    if (!code) return JobState{JobPhase::STARTING, q.child->pid(), std::nullopt, log};
    return JobState{JobPhase::FAILED_AT_STARTUP, q.child->pid(), code, log};
  }
  if (current) {
    UtcTime now = q.now ? *q.now : utc_now();
    // An age of 119 s is still starting, exactly 120 s is not; a record 5 s in the future has age
    // -5 s and counts as starting.
    if (now - rec->started_at < std::chrono::seconds(STARTUP_GRACE_SECONDS))
      return JobState{JobPhase::STARTING, std::nullopt, std::nullopt, log};
    return JobState{JobPhase::FAILED_AT_STARTUP, std::nullopt, std::nullopt, log};
  }
  if (q.indexed) return std::nullopt;
  // An absent status compares unequal to the text, so a missing row falls through to nullopt.
  if (q.registry_status == "indexing") return JobState{JobPhase::ABANDONED, std::nullopt, std::nullopt, log};
  return std::nullopt;
}

}  // namespace vorlan::jobs
