// The installed `vorlan` command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/cli/cli.hpp"

namespace {

// The commands that run an index in this process.
bool runs_an_index(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") {
      if (i + 1 == argc) return false;
      word = argv[i + 1];
    } else if (word.size() > 1 && word[0] == '-') {
      continue;
    }
    return word == "index" || word == "reindex" || word == "watch";
  }
  return false;
}

// True when the kernel started this very program: the file that holds this
// code is /proc/self/exe. Started through the dynamic loader
// (`ld-linux-x86-64.so.2 vorlan ...`) the executable is the loader, and
// executing it again with this argument list would run the subcommand as a
// program. False too where /proc cannot tell.
bool started_as_itself() {
  struct stat exe {};
  if (::stat("/proc/self/exe", &exe) != 0) return false;
  const auto here = reinterpret_cast<std::uintptr_t>(&started_as_itself);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode path"
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    std::uint64_t inode = 0;
    std::string path;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (here < start || here >= end) continue;
    std::getline(fields >> std::ws, path);
    struct stat mapped {};
    return ::stat(path.c_str(), &mapped) == 0 && mapped.st_dev == exe.st_dev && mapped.st_ino == exe.st_ino;
  }
  return false;
}

// glibc backs its heaps with huge pages only when GLIBC_TUNABLES asks for it
// at the start of a process, so a command that runs an index starts itself
// again with the request added, unless the environment already says
// something about it (the user's choice, or this very restart). An index run
// allocates and walks hundreds of megabytes in small pieces; under
// virtualisation the page faults and TLB misses of 4 KiB pages cost a large
// part of its time (a no-change reindex of the kernel tree took 0.6-0.8
// times the wall time with huge pages). The children inherit the request,
// the Zoekt stand-in among them. Other commands start once: the restart
// doubles a start-up's cost. Without /proc, started through the dynamic
// loader, or where the restart fails, the program goes on as it is.
void restart_with_huge_page_heaps(int argc, char** argv) {
  constexpr std::string_view TUNABLE = "glibc.malloc.hugetlb";
  if (!runs_an_index(argc, argv) || !started_as_itself()) return;
  const char* now = std::getenv("GLIBC_TUNABLES");
  if (now && std::string_view(now).find(TUNABLE) != std::string_view::npos) return;
  const std::string previous = now ? now : "";
  const std::string wanted = std::string(TUNABLE) + "=1";
  if (::setenv("GLIBC_TUNABLES", (previous.empty() ? wanted : previous + ":" + wanted).c_str(), 1) != 0) return;
  // By the file's own path: the process keeps its name ("vorlan" for ps and
  // pkill, not "exe").
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) ::execv(self.c_str(), argv);
  if (now)
    ::setenv("GLIBC_TUNABLES", previous.c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  restart_with_huge_page_heaps(argc, argv);
  vorlan::install_interrupt_handler();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vorlan::cli::run_main(args);
  } catch (const vorlan::Interrupted&) {
    return 128 + vorlan::interrupt_signal();
  } catch (const vorlan::Error& e) {
    std::cerr << "error: unexpected " << e.type_name() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: unexpected failure: " << e.what() << "\n";
    return 1;
  }
}
