// Child processes started from an argument list, never through a shell.
//
// The program is looked up on the PATH of the environment the child receives
// (a name holding a "/" is used as given, relative to the child's working
// directory). Standard output and standard error are captured whole, each into
// its own buffer, while both pipes are drained with poll(), so a chatty child
// never blocks on a full pipe. Every descriptor this code opens is close-on-exec
// and the child closes every descriptor above 2 before it runs, so a child never
// inherits a lock or a database file of the caller.
//
// Every child leads a process group of its own, and that whole group is killed
// on every way out of run_process: a normal end (leftover grandchildren), a
// timeout, an error, an interrupt. On Linux the child also gets SIGKILL when
// this process dies, and a small guardian process (forked per child) kills
// the group then, so nothing a run starts outlives it even after SIGKILL.
// A guardian shows in ps as "<program> guardian" (its command line and its
// command name), not as a second copy of the process it guards.
//
// Ctrl+C, SIGTERM and SIGHUP: the wait checks vorlan::interrupt_requested();
// on a request it sends the child's group SIGTERM, gives it a moment to end,
// kills it otherwise, reaps it and throws vorlan::Interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan {

struct ProcessOptions {
  // Working directory of the child; empty: the caller's.
  std::filesystem::path cwd;
  // Variables added to, or replacing those of, a copy of this process's
  // environment. Applied after `unset_env`.
  std::map<std::string, std::string> env;
  // Variables removed from the child's copy of the environment.
  std::vector<std::string> unset_env;
  // Bytes fed to the child's standard input, which is then closed; an empty
  // text gives it /dev/null. None: the child inherits the caller's standard
  // input.
  std::optional<std::string> input;
  // Wall-clock limit; on expiry the child's group is killed (SIGKILL), the
  // child reaped, and the result says `timed_out`. None: wait as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // On expiry of `timeout`, the group first gets SIGTERM and this long to end
  // before SIGKILL: a program that holds a lock file in the user's files (git
  // its config.lock) removes it on SIGTERM, and leaves it behind on SIGKILL.
  // None: SIGKILL at once.
  std::optional<std::chrono::milliseconds> timeout_grace;
};

struct ProcessResult {
  int exit_code = -1;      // exit status when the child exited, else -1
  int signal = 0;          // signal that ended the child, 0 when it exited
  bool timed_out = false;  // killed because `timeout` expired
  std::string out;         // whole standard output, raw bytes
  std::string err;         // whole standard error, raw bytes

  // Exited by itself with status 0.
  bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// The child could not be started. `error_code()` is the errno of the failure.
class ProcessStartError : public Error {
 public:
  ProcessStartError(const std::string& what, int error_code)
      : Error(what), error_code_(error_code) {}
  const char* type_name() const noexcept override { return "ProcessStartError"; }
  int error_code() const noexcept { return error_code_; }

 private:
  int error_code_;
};

// The program is on no PATH directory, or a file it needs to start does not
// exist (ENOENT; this includes a working directory that does not exist).
class ProgramNotFoundError : public ProcessStartError {
 public:
  using ProcessStartError::ProcessStartError;
  const char* type_name() const noexcept override { return "ProgramNotFoundError"; }
};

// Runs `argv` (program first, non-empty) and waits for it to end.
// Throws InvalidArgumentError for an empty argv or an environment name that is
// empty or holds "="; ProgramNotFoundError / ProcessStartError when the child
// cannot be started; Interrupted on Ctrl+C (the child is gone by then).
// A non-zero exit, a signal or a timeout is reported in the result, never thrown.
// Library code calls it through process_runner(), which tests can replace.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// How library code starts the children it waits for, so that a test can play
// an external program (its output, exit status, hang or absence) in-process
// instead of putting a script on PATH: the real runner is the default, and a
// stand-in takes its place for a scope.
// `run` keeps run_process's contract: the same result, the same exceptions.
// Detached children (spawn_detached) are not started through it: their
// callers keep the pid and signal it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) = 0;
};

// The runner that starts real children with run_process. Lives as long as the
// program.
ProcessRunner& real_process_runner();

// The runner in effect: the real one unless a ScopedProcessRunner put another
// in its place. Safe to call from any thread.
ProcessRunner& process_runner();

// Puts `runner` in effect until this object is destroyed, then restores the
// runner it replaced. `runner` must outlive this object, and nested scopes end
// in reverse order. The change is process-wide (an index run starts children
// from more than one thread), so it is meant for tests, which start no other
// work meanwhile.
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner& runner);
  ~ScopedProcessRunner();
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner* previous_;
};

// Starts `argv` as a detached child and returns its process id without waiting:
// a session of its own (so the caller's terminal and process group signals do
// not reach it), standard input from /dev/null, standard output and error
// appended to `output` (created 0644 when missing), no other descriptor
// inherited, `options.cwd` and the environment overlay as for run_process
// (`input` and `timeout` are not used). The caller reaps the child. Throws as
// run_process does when the child cannot be started, and vorlan::Error when
// `output` cannot be opened.
std::int64_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& output,
                            const ProcessOptions& options = {});

// A helper service that lives as long as its owner and never longer: started
// with standard input from /dev/null, output appended to `output`, no other
// descriptor inherited, `options` as for spawn_detached, in the caller's
// session and process group (so that Ctrl+C at the terminal reaches it too);
// stopped by stop() or the destructor; and killed (SIGKILL) when this process
// dies in any way, SIGKILL and the out-of-memory killer included, by two
// means, so that it ends while either its owner or its guardian lives to see
// it: the kernel's parent-death signal, and a small guardian process that
// kills it when its owner is gone. The thread that starts the child may end
// long before the process does: the child is forked by a thread that lasts as
// long as the process, since the parent-death signal follows the forking
// thread. A guardian that has died is replaced at the owner's next ended().
// The child needs no part in this: any program can be tethered (one that
// clears its parent-death signal, as a set-user-ID program's is, keeps only
// the guardian). Not safe for concurrent use; the owner serialises its calls.
class TetheredChild {
 public:
  // Starts `argv`. Throws as spawn_detached does. Should the guardian itself
  // fail to start (fork failed), the next ended() tries again.
  TetheredChild(const std::vector<std::string>& argv, const std::filesystem::path& output,
                const ProcessOptions& options = {});
  // stop() with its default grace.
  ~TetheredChild();
  TetheredChild(const TetheredChild&) = delete;
  TetheredChild& operator=(const TetheredChild&) = delete;

  std::int64_t pid() const { return pid_; }
  // The process id of the child's guardian as of the last ended() (it may
  // have died since); -1 when none could be started.
  std::int64_t guardian_pid() const;
  // True once the child has ended by itself or been stopped; it is then
  // reaped and its guardian gone. While the child runs, a guardian found dead
  // is reaped and another started.
  bool ended();
  // SIGTERM, up to `grace` to end, then SIGKILL; returns once the child is
  // reaped and its guardian gone. Nothing when it has ended already.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

 private:
  struct Tether;
  void finish();

  int pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Tether> tether_;
};

// The path of `program` found on `path_value` (a PATH text; relative entries
// are taken relative to `cwd`), or none. As with execvp, the first executable
// file wins; failing that, the first file that exists but may not be run (so
// that starting it reports the permission failure). A name holding "/" is
// returned as given when it exists.
std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  const std::string& path_value,
                                                  const std::filesystem::path& cwd = {});

// True while a process with id `pid` exists (one of another user counts).
bool process_running(int pid);
// The start time of process `pid` in clock ticks since boot (Linux, from
// /proc), or none where that cannot be read. With the pid it names one
// process for good: pids are reused, start times with them are not.
std::optional<std::uint64_t> process_start_time(int pid);

// Variables that redirect git away from the repository named with -C. A git
// child must not inherit them (e.g. when vorlan runs from a git hook).
extern const std::vector<std::string> GIT_LOCATION_ENV_VARS;

// Options for a git child: `cwd` as working directory (may be empty) and the
// variables of GIT_LOCATION_ENV_VARS removed.
ProcessOptions git_process_options(const std::filesystem::path& cwd = {});

// A program's output as text: UTF-8 with U+FFFD for undecodable bytes (one
// stray byte from a build must not fail an optional stage), every "\r\n" and
// lone "\r" turned into "\n". Never throws.
std::string output_text(std::string_view bytes);

}  // namespace vorlan
