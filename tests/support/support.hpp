// Helpers shared by the test suites: scratch directories, files, real git
// repositories made by the test, and external programs played in-process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"

namespace vorlan::testing {

struct CmdResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // stdout and stderr interleaved
};

// Runs argv (looked up on PATH) in `cwd` without a shell; `env` entries
// ("NAME=value") are added to the environment.
CmdResult run_cmd(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                  const std::vector<std::string>& env = {});

// Writes `content` to `path`, creating parent directories.
void put_file(const std::filesystem::path& path, const std::string& content);

// Every row `sql` returns on `c`, each as its column values, in the order
// the statement gives them.
std::vector<std::vector<sqlite::Value>> query_rows(sqlite::Connection& c, const std::string& sql);

// The message of the E that `f` throws. When `f` returns normally the test fails
// and the result is "<no error>"; any other exception passes through.
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception";
  return "<no error>";
}

// Runs `read` on a thread of its own and returns what it returned. A read
// still running after 10 s (waiting on one of the FIFOs `fifos`) fails the
// test and is then released by a writer that opens and closes each of them,
// so that the fault fails the test instead of hanging it.
template <class F>
auto without_waiting_on(const std::vector<std::filesystem::path>& fifos, F read) {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on a FIFO";
    for (const std::filesystem::path& fifo : fifos)
      vorlan::FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  return result.get();
}

// True once no process `pid` runs, within `limit`. A zombie counts as ended:
// an orphan's zombie may wait for a reaper that never comes in a container.
bool ended_within(int pid, std::chrono::milliseconds limit);

// The processes whose parent is `pid` and whose command is `comm`.
std::vector<int> child_processes(int pid, const std::string& comm);

// The command line of `pid` as ps shows it: its arguments joined by blanks
// (empty when it is gone).
std::string command_line(int pid);

// The pid written (with its line end) into `file` by a test's child, once it
// is there; -1 after 10 seconds without it.
int pid_written_to(const std::filesystem::path& file);

// Makes `path` immutable for the scope (chattr +i): not even root can then
// delete it or, for a directory, an entry in it. ok() is false where the
// file system does not allow it.
class Immutable {
 public:
  explicit Immutable(std::filesystem::path path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// Mounts of one test, made in a mount namespace of the calling thread's own:
// nothing outside it (other tests, other users of the machine) sees them, and
// the programs the thread starts afterwards inherit them. Destroying it
// returns the thread to the namespace it came from, which drops every mount
// made here. ok() is false where this system permits no such namespace; a
// test then skips.
class PrivateMounts {
 public:
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  bool ok() const { return ok_; }
  // Makes the directory `dir` read-only where it is (a read-only bind mount
  // of itself); false when mounting fails.
  bool read_only(const std::filesystem::path& dir);
  // Lays an empty file system of `bytes` bytes over the directory `dir`;
  // false when mounting fails.
  bool small_file_system(const std::filesystem::path& dir, std::size_t bytes);

 private:
  int home_ = -1;  // the namespace to return to
  bool ok_ = false;
};

// Fills the file system holding `dir` to the last byte (a file "fill" in it).
void fill_file_system(const std::filesystem::path& dir);

// A git repository in a fresh temporary directory, with a fixed identity.
class GitRepo {
 public:
  GitRepo();
  const std::filesystem::path& path() const { return dir_.path(); }
  // Runs git with `args` in the repository; fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args) const;
  void write(const std::string& rel, const std::string& content) const;
  // git add -A && git commit -m <message>
  void commit_all(const std::string& message = "commit") const;

 private:
  vorlan::TempDir dir_;
};

// Makes `into` (which must not exist) a partial clone of `origin` (a clean
// work tree) that lacks the blobs over 1 KiB: `git clone
// --filter=blob:limit=1k --no-checkout`, with git's index read from HEAD and
// the work tree copied from `origin`. Its promisor settings are removed, so
// git reports those blobs as missing ("BAD" in `git ls-tree -l`) instead of
// fetching them; restore_promisor() puts them back.
void partial_clone(const GitRepo& origin, const std::filesystem::path& into);
void restore_promisor(const std::filesystem::path& clone);

// A sparse partial clone as a user makes one, of a bare copy of `origin` (a
// committed repository) served through file://: `git clone --filter=blob:none
// --sparse`, then `git sparse-checkout set` with `cone` when it names
// directories. The clone has the blobs of its work tree only, and git fetches
// any other from the origin whenever it is asked for it. From the end of the
// set-up on, every fetch from the origin is counted: the clone's upload-pack
// is a wrapper that logs each start.
class SparseClone {
 public:
  explicit SparseClone(const GitRepo& origin, const std::vector<std::string>& cone = {});
  // The clone's work tree.
  std::filesystem::path path() const { return dir_.path() / "clone"; }
  // The origin moves away, so that a fetch fails; or comes back.
  void take_origin_away() const;
  void bring_origin_back() const;
  // How many fetches reached the origin since the set-up.
  int fetches() const;
  // The objects of HEAD's tree the clone lacks, asked without fetching them.
  std::set<std::string> absent() const;

 private:
  vorlan::TempDir dir_{"vorlan-sparse-clone-"};
};

// Plays external programs for the library code under test. From construction
// to destruction it is the process runner in effect: a program given a script
// (by argv[0]) runs the script in-process, every other program is started for
// real. Every call is recorded, real ones included.
class FakePrograms : public ProcessRunner {
 public:
  // Stands in for one run of the program: what it printed and how it ended.
  // It may write files, and may throw as the real runner does.
  using Script = std::function<ProcessResult(const std::vector<std::string>& argv, const ProcessOptions& options)>;
  struct Call {
    std::vector<std::string> argv;
    ProcessOptions options;
  };

  FakePrograms() = default;
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // `program` runs `script` from now on (replacing an earlier one).
  void on(const std::string& program, Script script);
  // `program` prints `out` and `err` and exits with `exit_code`.
  void exits(const std::string& program, int exit_code, const std::string& out = "", const std::string& err = "");
  // `program` cannot be found, as when no PATH directory holds it.
  void missing(const std::string& program);
  // `program` is started for real again.
  void real(const std::string& program);
  // The calls of `program` so far, oldest first.
  std::vector<Call> calls(const std::string& program) const;

  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Call> calls_;
  ScopedProcessRunner in_effect_{*this};  // last: ends first
};

// What a played program returns: it exited with `exit_code` after printing
// `out` and `err`.
ProcessResult exited(int exit_code, const std::string& out = "", const std::string& err = "");
// What the real runner returns for a child killed when its time limit ran out.
ProcessResult timed_out(const std::string& out = "", const std::string& err = "");
// The value of `--flag`'s argument in `argv`, or "" when it is absent.
std::string flag_value(const std::vector<std::string>& argv, const std::string& flag);

}  // namespace vorlan::testing
