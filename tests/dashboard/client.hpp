// Helpers of the dashboard's end-to-end tests: the real `vorlan dashboard`
// started on a free loopback port, and a raw HTTP client over a socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "vorlan/common/json.hpp"

namespace vorlan::dashboard::testing {

// A loopback port that was free a moment ago (bound to port 0, then released).
int free_port();

// One parsed HTTP response.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The value of the first header named `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// A raw client connection to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(const std::string& bytes);
  // Reads one response (framed by Content-Length); none when the server closed
  // or nothing complete arrived within `timeout_ms`.
  std::optional<Reply> read_reply(int timeout_ms = 10000);
  // True when the server closes the connection within `timeout_ms`.
  bool closed_by_server(int timeout_ms = 3000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Sends one request on a fresh connection and reads its reply.
Reply exchange(int port, const std::string& request, int timeout_ms = 10000);
// The bytes of a request with the given method, target, header lines and
// body; with a body, Content-Length is added unless a header line sets it.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = {});

// The real program, serving until stop().
class Dashboard {
 public:
  // Starts `vorlan dashboard --port <port> --no-open <extra>` with the data
  // directory `data` and waits for its banner (or its exit).
  Dashboard(const std::filesystem::path& data, int port, const std::vector<std::string>& extra = {"--no-open"},
            const std::map<std::string, std::string>& env = {});
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  // The first line of standard output ("" when it ended without one).
  const std::string& banner() const { return banner_; }
  // Everything written to standard error so far.
  std::string err() const;
  // Sends SIGINT and waits; the exit status, or 128 + signal, or -1 when it
  // did not end within `timeout_ms` (it is then killed).
  int stop(int timeout_ms = 10000);
  // Waits for it to end by itself (after a failed start); as stop().
  int wait(int timeout_ms = 10000);
  // Standard output after the banner, read once it ended.
  std::string rest_of_output();

 private:
  int port_;
  int pid_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_file_;
  std::string banner_;
  std::string rest_;
};

using vorlan::testing::child_processes;
// True while process `pid` exists and is not a zombie.
bool process_alive(int pid);
// Waits up to `timeout_ms` for `pid` to be gone; true when it is.
bool process_ends(int pid, int timeout_ms = 10000);

// The body of an error answer: {"error": <message>}.
inline std::string err_json(const std::string& message) {
  return R"({"error": )" + dump_json(message, {}) + "}";
}

}  // namespace vorlan::dashboard::testing
