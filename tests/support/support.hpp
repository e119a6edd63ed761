// Helpers shared by the test suites: scratch directories, files and real git
// repositories made by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlan/common/fs.hpp"

namespace vorlan::testing {

namespace fs = std::filesystem;

struct CmdResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // stdout and stderr interleaved
};

// Runs argv (looked up on PATH) in `cwd` without a shell; `env` entries
// ("NAME=value") are added to the environment.
CmdResult run_cmd(const std::vector<std::string>& argv, const fs::path& cwd = {},
                  const std::vector<std::string>& env = {});

// Writes `content` to `path`, creating parent directories.
void put_file(const fs::path& path, const std::string& content);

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

// True once no process `pid` runs, within `limit`. A zombie counts as ended:
// an orphan's zombie may wait for a reaper that never comes in a container.
bool ended_within(int pid, std::chrono::milliseconds limit);

// The pid written (with its line end) into `file` by a test's child, once it
// is there; -1 after 10 seconds without it.
int pid_written_to(const fs::path& file);

// A git repository in a fresh temporary directory, with a fixed identity.
class GitRepo {
 public:
  GitRepo();
  const fs::path& path() const { return dir_.path(); }
  // Runs git with `args` in the repository; fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args) const;
  void write(const std::string& rel, const std::string& content) const;
  // git add -A && git commit -m <message>
  void commit_all(const std::string& message = "commit") const;

 private:
  vorlan::TempDir dir_;
};

}  // namespace vorlan::testing
