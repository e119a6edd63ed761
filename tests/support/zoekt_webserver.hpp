// The lexical search service stand-in (zoekt-webserver, looked up on PATH) on
// a loopback port of its own choosing, for the suites that search through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlan::testing {

// Started serving `index_dir` by the constructor (the test fails when it does
// not report its port within 20 s); stopped when destroyed.
class WebServer {
 public:
  explicit WebServer(const std::filesystem::path& index_dir, std::vector<std::string> flags = {"-rpc"});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // SIGTERM and wait; nothing when already stopped.
  void stop();
  // SIGTERM, and true once the service has ended within `limit`; when it has
  // not, it is killed (false). True when already stopped.
  bool stop_within(std::chrono::milliseconds limit);
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the service wrote to its standard error so far.
  const std::string& stderr_text();

 private:
  void drain();
  pid_t pid_ = 0;
  int err_fd_ = -1;
  int port_ = 0;
  std::string err_;
};

}  // namespace vorlan::testing
