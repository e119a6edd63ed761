/*
 * Runs zoekt-webserver as a child process and learns its port from what it logs. The constructor
 * spawns it with standard error on a pipe and reads until the listening line appears; later reads
 * of the pipe go through the same drain(). A pid_ of zero marks the service as stopped, which
 * makes repeated stops harmless.
 */
#include "support/zoekt_webserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace vorlan::testing {

WebServer::WebServer(const std::filesystem::path& index_dir, std::vector<std::string> flags) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 2 survives exec, while both original pipe ends are close-on-exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<std::string> argv = {"zoekt-webserver", "-index", index_dir.string(), "-listen", "127.0.0.1:0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // These pointers refer into the strings of `argv`, which must not change before the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  err_fd_ = fds[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err_fd_, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain();
    // The prefix is 30 characters long. Waiting for the newline avoids parsing a port cut short
    // between two reads.
    if (auto at = err_.find("listening on http://127.0.0.1:"); at != std::string::npos) {
      std::size_t nl = err_.find('\n', at);
      if (nl != std::string::npos) port_ = std::stoi(err_.substr(at + 30, nl - at - 30));
    }
  }
  EXPECT_NE(port_, 0) << err_;
}

WebServer::~WebServer() {
  stop();
  ::close(err_fd_);
}

void WebServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = 0;
}

bool WebServer::stop_within(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  pid_t r = 0;
  // waitpid returns 0 while the child still runs.
  while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended = r == pid_;
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = 0;
  return ended;
}

const std::string& WebServer::stderr_text() {
  drain();
  return err_;
}

// The pipe is non-blocking, so this takes what is there and returns.
void WebServer::drain() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
}

}  // namespace vorlan::testing
