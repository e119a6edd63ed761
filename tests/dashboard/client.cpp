/*
 * Starts the built program as a child process and talks HTTP to it over raw loopback sockets, so a
 * test controls the exact bytes it sends. A Dashboard spawns the child, collects its first output
 * line through a pipe and sends its standard error to a file; stop() or wait() then reaps it and
 * yields one status number. request() builds the bytes, RawClient sends them and cuts replies out
 * of one buffer, and exchange() joins the two for a single connection. Setup failures are recorded
 * with EXPECT, so a helper carries on after one.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/text.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace vorlan::dashboard::testing {
namespace {

using Clock = std::chrono::steady_clock;

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits up to `timeout_ms` for the child; its status as stop() reports it, or -1.
int wait_for(int pid, int timeout_ms) {
  // The child is asked before the clock is, so even a timeout of 0 notices one that has already
  // ended. Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  auto start = Clock::now();
  for (;;) {
    int status = 0;
    int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // waitpid fails when pid is no child of this process or was reaped before.
    if (r < 0) return -1;
    if (elapsed_ms(start) > timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool process_alive(int pid) {
  std::string stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The state letter follows the command name in parentheses, as in "12 (vorlan) Z 1", so ") Z "
  // marks a zombie. A process that is gone has no stat file and yields an empty string.
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

bool process_ends(int pid, int timeout_ms) {
  // Polls /proc rather than calling waitpid, so it also works for processes that are not children
  // of the test, such as a grandchild.
  auto start = Clock::now();
  while (process_alive(pid)) {
    if (elapsed_ms(start) >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, which getsockname then reads back.
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return "";
}

bool Reply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return true;
  return false;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse before reading everything
    done += static_cast<std::size_t>(n);
  }
}

std::optional<Reply> RawClient::read_reply(int timeout_ms) {
  // One deadline covers head and body together. `more` appends whatever has arrived to buf_ and
  // returns false on timeout, close or error. Nothing is erased on those paths, so a later call
  // can continue with a partial reply.
  auto start = Clock::now();
  auto more = [&]() {
    int left = timeout_ms - elapsed_ms(start);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  Reply r;
  std::vector<std::string_view> lines = split(std::string_view(buf_).substr(0, head_end), "\r\n");
  std::string_view status_line = lines.at(0);
  EXPECT_TRUE(starts_with(status_line, "HTTP/1.1 ")) << status_line;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    // Copied into strings because `lines` points into buf_, which may move when the body loop
    // appends to it.
    r.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(strip(lines[i].substr(colon + 1))));
  }
  // A reply without Content-Length counts as having an empty body.
  std::size_t length = std::stoul(r.header("Content-Length").empty() ? "0" : r.header("Content-Length"));
  while (buf_.size() < head_end + 4 + length)
    if (!more()) return std::nullopt;
  r.body = buf_.substr(head_end + 4, length);
  // Removes just this reply; bytes of a following one stay for the next call.
  buf_.erase(0, head_end + 4 + length);
  return r;
}

bool RawClient::closed_by_server(int timeout_ms) {
  auto start = Clock::now();
  for (;;) {
    int left = timeout_ms - elapsed_ms(start);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char chunk[4096];
    // What arrives is thrown away, so a connection checked here is no longer fit for read_reply().
    // A reset counts as closed too.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

Reply exchange(int port, const std::string& req, int timeout_ms) {
  RawClient c(port);
  c.send(req);
  std::optional<Reply> r = c.read_reply(timeout_ms);
  EXPECT_TRUE(r) << "no reply to " << req.substr(0, 200);
  // Without a reply the caller gets status 0, which no status check mistakes for an answer.
  return r.value_or(Reply{});
}

std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                    const std::optional<std::string>& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_length = false;
  for (const std::string& h : headers) {
    out += h + "\r\n";
    // A length given by the caller is kept even if it differs from the body's size, which lets a
    // test announce one size and send another.
    if (starts_with(ascii_lower(h), "content-length:")) has_length = true;
  }
  if (body && !has_length) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

Dashboard::Dashboard(const fs::path& data, int port, const std::vector<std::string>& extra,
                     const std::map<std::string, std::string>& env)
    : port_(port) {
  static int counter = 0;
  // The process id separates test programs running at the same time, the counter the instances
  // within one.
  err_file_ = temp_area() / ("vorlan-dashboard-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++counter) + ".err");
  std::vector<std::string> args{(fs::path(VORLAN_BINARY_DIR) / "bin" / "vorlan").string(), "dashboard", "--port",
                                std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  // Later assignments win: the inherited environment first, then the data directory, then the
  // caller's `env`.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["VORLAN_DATA_DIR"] = data.string();
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  // These arrays point into args and env_strings, which must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the program except for the copy that dup2 makes as
  // its standard output. The parent closes its own write end after the spawn; otherwise the read
  // end would never report the end of output.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself and does not report through errno.
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  pid_ = rc == 0 ? pid : -1;
  out_fd_ = pipe_fds[0];
  // The banner, or the end of output when it failed to start.
  auto start = Clock::now();
  std::string got;
  while (got.find('\n') == std::string::npos && elapsed_ms(start) < 10000) {
    pollfd p{out_fd_, POLLIN, 0};
    // Short waits let the loop look at its 10 second limit even when the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c[256];
    ssize_t n = ::read(out_fd_, c, sizeof c);
    if (n <= 0) break;
    got.append(c, static_cast<std::size_t>(n));
  }
  std::size_t nl = got.find('\n');
  banner_ = got.substr(0, nl);
  // One read may go past the first line; the surplus is kept for rest_of_output().
  if (nl != std::string::npos) rest_ = got.substr(nl + 1);
}

Dashboard::~Dashboard() {
  // Ctrl+C first, so that a test that failed half-way leaves no lexical service behind.
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
  std::error_code ec;
  fs::remove(err_file_, ec);
}

std::string Dashboard::err() const { return read_file_if_exists(err_file_).value_or(""); }

int Dashboard::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  return wait(timeout_ms);
}

int Dashboard::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = wait_for(pid_, timeout_ms);
  // The second wait reaps the killed child, but the caller still gets -1 for the missed deadline.
  if (status == -1) ::kill(pid_, SIGKILL), wait_for(pid_, 10000);
  // Forgetting the pid makes later stop() and wait() calls, including the destructor's, return at
  // once instead of signalling a number the system may have reused.
  pid_ = -1;
  return status;
}

// Blocks until each holder of the pipe's write end has closed it, so call it after the program has
// ended. Repeated calls return the same text.
std::string Dashboard::rest_of_output() {
  char c[4096];
  ssize_t n;
  while ((n = ::read(out_fd_, c, sizeof c)) > 0) rest_.append(c, static_cast<std::size_t>(n));
  return rest_;
}

}  // namespace vorlan::dashboard::testing
