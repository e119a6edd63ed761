// The Zoekt web service this process starts and probes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string base_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// True when `events` are ready on `fd` before `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & events);
}

// Connects to 127.0.0.1:port before `deadline`; the descriptor, invalid when
// nothing accepted the connection.
FileDescriptor connect_within(int port, Clock::time_point deadline) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS || !ready(fd.get(), POLLOUT, deadline)) return FileDescriptor();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return FileDescriptor();
  return fd;
}

// True when something on 127.0.0.1:port answers GET / with an HTTP status
// line within `timeout`: a service that has just been started is ready.
bool answers(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  FileDescriptor fd = connect_within(port, deadline);
  if (!fd.valid()) return false;
  std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[256];
  while (got.size() < 12 && ready(fd.get(), POLLIN, deadline)) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.", 0) == 0;
}

// How long a running service may take to accept a connection. A burst of
// connections can fill its short listen queue for a moment; the kernel then
// drops a new connection's first packet and sends it again a second later,
// and once more two seconds after that.
constexpr std::chrono::milliseconds ACCEPT_TIMEOUT{5000};

// True when the service accepts a connection within ACCEPT_TIMEOUT. A running
// service is judged by this alone, never by an answer: while every worker of
// a service is busy with slow searches its answers wait their turn, and a
// service taken for dead then would be restarted, cutting the searches in
// flight. Its accept loop takes connections however busy it is.
bool accepts(int port) { return connect_within(port, Clock::now() + ACCEPT_TIMEOUT).valid(); }

// Where the service's output goes, and why it is not kept when it is not.
struct ServiceLog {
  fs::path path;
  std::string unkept;  // empty when `path` is the log
  // What a reader of a failure is told of the output.
  std::string pointer() const {
    return unkept.empty() ? "see " + path.string() : "its output was not kept (" + unkept + ")";
  }
};

// The data root's logs/zoekt-webserver.log, or /dev/null where it cannot be
// written (a read-only data directory): the output only explains a start
// that failed, and a search must not fail for want of a place to write it.
ServiceLog service_log(const fs::path& data_root) {
  const fs::path log = data_root / "logs" / "zoekt-webserver.log";
  try {
    vorlan::create_directories(log.parent_path());
    FileDescriptor fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd.valid()) throw Error(errno_text("cannot open", log, errno));
    return {log, ""};
  } catch (const Error& e) {
    return {"/dev/null", e.what()};
  }
}

int pick_port() {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw Error(errno_text("cannot pick a port for", "zoekt-webserver", errno));
  return ntohs(addr.sin_port);
}

}  // namespace

ZoektManager::ZoektManager(fs::path data_root) : data_root_(std::move(data_root)) {}

ZoektManager::~ZoektManager() {
  std::lock_guard lock(mu_);
  stop_locked();
}

void ZoektManager::stop() {
  std::lock_guard lock(mu_);
  stop_locked();
}

void ZoektManager::stop_locked() {
  if (!child_) return;
  child_->stop(std::chrono::seconds(1));
  child_.reset();
}

std::optional<std::string> ZoektManager::base_url_if_running() {
  std::lock_guard lock(mu_);
  if (!child_) return std::nullopt;
  if (child_->ended()) {
    child_.reset();
    return std::nullopt;
  }
  if (!accepts(port_)) return std::nullopt;
  return base_url(port_);
}

std::string ZoektManager::ensure_running() {
  std::lock_guard lock(mu_);
  fs::path index = config::zoekt_dir(data_root_);
  // Only a service whose process has ended or that no longer accepts
  // connections is replaced: a busy one is alive.
  if (child_ && !child_->ended() && accepts(port_)) return base_url(port_);
  stop_locked();
  // The service lists the directory anew for every search: one that cannot
  // be made here (a read-only data directory) holds no shards until an index
  // run makes it.
  std::error_code ignored;
  fs::create_directories(index, ignored);
  const ServiceLog log = service_log(data_root_);
  int port = pick_port();
  try {
    // Tethered: the service ends with this process however it ends.
    child_ = std::make_unique<TetheredChild>(
        std::vector<std::string>{"zoekt-webserver", "-index", index.string(), "-listen",
                                 "127.0.0.1:" + std::to_string(port), "-rpc"},
        log.path);
  } catch (const ProgramNotFoundError&) {
    throw Error("zoekt-webserver not found on PATH — run setup.sh to install the lexical search service");
  }
  port_ = port;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // Ctrl+C must not wait out a service that is slow to come up: the
    // dashboard's shutdown takes this lock to stop it.
    if (interrupt_requested()) {
      stop_locked();
      throw Interrupted();
    }
    if (child_->ended()) {
      child_.reset();
      throw Error("zoekt-webserver exited before it answered; " + log.pointer());
    }
    if (answers(port, std::chrono::milliseconds(200))) return base_url(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_locked();
  throw Error("zoekt-webserver did not answer on 127.0.0.1:" + std::to_string(port) + " within 10 s; " +
              log.pointer());
}

}  // namespace vorlan::server
