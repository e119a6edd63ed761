// The Zoekt web service this process starts and probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// True when something on 127.0.0.1:port answers GET / with an HTTP status
// line within `timeout`.
bool answers(int port, std::chrono::milliseconds timeout) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  auto deadline = Clock::now() + timeout;
  auto wait_for = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd.get(), events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & events);
  };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_for(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[256];
  while (got.size() < 12 && wait_for(POLLIN)) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.", 0) == 0;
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
  if (!answers(port_, std::chrono::milliseconds(1000))) return std::nullopt;
  return base_url(port_);
}

std::string ZoektManager::ensure_running() {
  std::lock_guard lock(mu_);
  fs::path index = config::zoekt_dir(data_root_);
  if (child_ && !child_->ended() && answers(port_, std::chrono::milliseconds(1000)))
    return base_url(port_);
  stop_locked();
  vorlan::create_directories(index);
  fs::path log = data_root_ / "logs" / "zoekt-webserver.log";
  vorlan::create_directories(log.parent_path());
  int port = pick_port();
  try {
    // Tethered: the service ends with this process however it ends.
    child_ = std::make_unique<TetheredChild>(
        std::vector<std::string>{"zoekt-webserver", "-index", index.string(), "-listen",
                                 "127.0.0.1:" + std::to_string(port), "-rpc"},
        log);
  } catch (const ProgramNotFoundError&) {
    throw Error("zoekt-webserver not found on PATH — run setup.sh to install the lexical search service");
  }
  port_ = port;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (child_->ended()) {
      child_.reset();
      throw Error("zoekt-webserver exited before it answered; see " + log.string());
    }
    if (answers(port, std::chrono::milliseconds(200))) return base_url(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_locked();
  throw Error("zoekt-webserver did not answer on 127.0.0.1:" + std::to_string(port) + " within 10 s; see " +
              log.string());
}

}  // namespace vorlan::server
