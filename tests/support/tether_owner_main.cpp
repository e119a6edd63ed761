// tether_owner DIR PROGRAM [ARGS...]
// The owner of a tethered child for the process tests: a program of its own,
// so that it is a whole process with a command line of its own, not a fork
// of the multithreaded test. It starts PROGRAM (output to DIR/child.log)
// from a thread that then ends, as an idle HTTP handler of the dashboard
// ends, and waits until that thread is gone. It then writes the child's pid
// to DIR/child and checks on the child every 10 ms, as a service's owner does,
// writing the pid of each new guardian to DIR/guardian. It ends when its
// child ends, and after ten minutes at the latest.
//
// tether_owner --without-parent-death-signal READY
// A child that clears its parent-death signal (as exec of a set-user-ID
// program does), writes its pid to READY and waits to be killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorlan/common/process.hpp"

namespace fs = std::filesystem;

namespace {

// Whole or not at all: the test reads the file while it is replaced.
void write_pid(const fs::path& file, std::int64_t pid) {
  const fs::path part = file.string() + ".part";
  std::ofstream(part) << pid << "\n";
  fs::rename(part, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--without-parent-death-signal") {
    ::prctl(PR_SET_PDEATHSIG, 0);
    write_pid(argv[2], ::getpid());
    for (;;) ::pause();
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: tether_owner DIR PROGRAM [ARGS...]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::vector<std::string> child_argv(argv + 2, argv + argc);

  std::unique_ptr<vorlan::TetheredChild> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    try {
      child = std::make_unique<vorlan::TetheredChild>(child_argv, dir / "child.log");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tether_owner: %s\n", e.what());
    }
  }).join();
  if (!child) return 1;
  // A thread has told its children of its end (their parent-death signal)
  // before it leaves /proc; join() returns earlier.
  const fs::path task = "/proc/self/task/" + std::to_string(starter);
  while (fs::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_pid(dir / "child", child->pid());

  std::int64_t reported = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    if (child->guardian_pid() > 0 && child->guardian_pid() != reported) {
      reported = child->guardian_pid();
      write_pid(dir / "guardian", reported);
    }
    if (child->ended() || std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
