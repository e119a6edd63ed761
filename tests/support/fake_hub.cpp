#include "support/fake_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "vorlan/common/fs.hpp"

namespace vorlan::testing {

FakeHub::FakeHub(std::filesystem::path root) : root_(std::move(root)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() {
  stop_ = true;
  release();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::vector<std::string> FakeHub::requests() {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::string> FakeHub::auth() {
  std::lock_guard l(mu_);
  return auth_;
}

void FakeHub::hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeHub::release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  released_.notify_all();
}

void FakeHub::wait_while_held() {
  std::unique_lock l(mu_);
  released_.wait(l, [this] { return !held_; });
}

void FakeHub::serve() {
  while (!stop_) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : "";
    std::string authorization;
    if (auto p = req.find("\r\nAuthorization: "); p != std::string::npos) {
      authorization = req.substr(p + 17, req.find("\r\n", p + 2) - p - 17);
    }
    {
      std::lock_guard l(mu_);
      requests_.push_back(path);
      auth_.push_back(authorization);
    }
    wait_while_held();
    std::string status = "404 Not Found", extra, body;
    const std::string prefix = "/org/tiny/resolve/";
    if (path.rfind(prefix, 0) != 0) {
      extra = "X-Error-Code: RepoNotFound\r\n";
    } else {
      const std::string rest = path.substr(prefix.size());
      const std::string rev = rest.substr(0, rest.find('/'));
      const std::string file = rest.substr(rest.find('/') + 1);
      extra = "X-Repo-Commit: " + std::string(COMMIT) + "\r\n";
      if (rev != "main" && rev != COMMIT) {
        extra += "X-Error-Code: RevisionNotFound\r\n";
      } else if (auto bytes = read_file_if_exists(root_ / file)) {
        status = "200 OK";
        body = *bytes;
      } else {
        extra += "X-Error-Code: EntryNotFound\r\n";
      }
    }
    const std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace vorlan::testing
