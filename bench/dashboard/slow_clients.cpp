// bench_slow_clients: what slow clients cost a running `vorlan dashboard`
// and whether they keep others waiting. Run by hand against a dashboard
// already serving on 127.0.0.1:<port> whose process id is <pid>.
//
//   bench_slow_clients <port> <pid> partial [--connections 300] [--probes 35]
//       connections that send a partial request head and nothing more,
//       each reconnecting when the server closes it;
//   bench_slow_clients <port> <pid> trickle [--connections 300] [--probes 35] [--interval-ms 4000]
//       connections that send a request head one byte every interval,
//       each reconnecting when closed;
//   bench_slow_clients <port> <pid> idle [--connections 1000]
//       connections that send nothing; prints the dashboard's threads and
//       resident memory before and with them.
//
// With partial and trickle it sends, one after another and a second apart,
// <probes> GETs of /api/graph and <probes> POSTs of {} to /api/graph, each on
// a new connection with a 10 s limit, and prints how many were served (any
// answer but 503), refused with 503 or not answered, and the longest wait of
// those served. Bounded by its arguments; never run from a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// True when the server has closed `fd` (or it failed).
bool closed_by_server(int fd) {
  char c[4096];
  for (;;) {
    ssize_t n = ::recv(fd, c, sizeof c, MSG_DONTWAIT);
    if (n > 0) continue;  // an answer (a 408, say): read on to the close
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// One request on a new connection; the status and the seconds it took (status
// 0 when no answer came within `limit`).
std::pair<int, double> probe(int port, const std::string& req, std::chrono::milliseconds limit) {
  auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  int fd = connect_to(port);
  if (fd < 0) return {0, seconds()};
  std::string got;
  int status = 0;
  if (send_all(fd, req)) {
    char c[65536];
    while (got.size() < 12) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      got.append(c, static_cast<std::size_t>(n));
    }
    if (got.size() >= 12 && got.rfind("HTTP/1.", 0) == 0) status = std::stoi(got.substr(9, 3));
  }
  double took = seconds();
  ::close(fd);
  return {status, took};
}

long status_field(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void print_process(int pid, const char* when) {
  std::printf("%s: threads %ld, VmRSS %ld kB\n", when, status_field(pid, "Threads"), status_field(pid, "VmRSS"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_slow_clients <port> <pid> partial|trickle|idle [--connections N] [--probes N]"
                 " [--interval-ms N]\n";
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int pid = std::stoi(argv[2]);
  const std::string mode = argv[3];
  int connections = mode == "idle" ? 1000 : 300, probes = 35, interval_ms = 4000;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::stoi(argv[i + 1]);
    if (a == "--connections") connections = std::clamp(v, 1, 5000);
    else if (a == "--probes") probes = std::clamp(v, 1, 1000);
    else if (a == "--interval-ms") interval_ms = std::clamp(v, 10, 60000);
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string head = "GET /api/graph HTTP/1.1\r\n" + host + "X-Slow: ";

  if (mode == "idle") {
    print_process(pid, "before");
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(connect_to(port));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int open = 0;
    for (int fd : fds) open += fd >= 0 && !closed_by_server(fd);
    std::printf("%d connections open of %d\n", open, connections);
    print_process(pid, "with them");
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return 0;
  }
  if (mode != "partial" && mode != "trickle") {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }

  // The slow connections, kept by one thread.
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread slow([&] {
    struct Slow {
      int fd = -1;
      std::size_t sent = 0;
    };
    auto open_one = [&](Slow& s) {
      s.fd = connect_to(port);
      s.sent = 0;
      if (s.fd < 0) return;
      // A connection that has sent nothing yet is idle; these have begun a request.
      s.sent = mode == "partial" ? head.size() : 1;
      send_all(s.fd, head.substr(0, s.sent));
    };
    std::vector<Slow> all(static_cast<std::size_t>(connections));
    for (Slow& s : all) open_one(s);
    auto next_byte = Clock::now() + std::chrono::milliseconds(interval_ms);
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      bool tick = mode == "trickle" && Clock::now() >= next_byte;
      if (tick) next_byte += std::chrono::milliseconds(interval_ms);
      for (Slow& s : all) {
        if (s.fd < 0 || closed_by_server(s.fd)) {
          if (s.fd >= 0) ::close(s.fd);
          open_one(s);
          ++reconnects;
          continue;
        }
        if (tick && s.sent < head.size() && send_all(s.fd, std::string(1, head[s.sent]))) ++s.sent;
      }
    }
    for (Slow& s : all)
      if (s.fd >= 0) ::close(s.fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  print_process(pid, "under load");

  const std::string get = "GET /api/graph HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string post = "POST /api/graph HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  int served[2] = {0, 0}, refused[2] = {0, 0}, unanswered[2] = {0, 0};
  double longest = 0;
  for (int i = 0; i < probes; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto [status, took] = probe(port, k == 0 ? get : post, std::chrono::milliseconds(10000));
      if (status == 0) {
        ++unanswered[k];
      } else if (status == 503) {
        ++refused[k];
      } else {
        ++served[k];
        longest = std::max(longest, took);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop.store(true);
  slow.join();
  std::printf("%s, %d connections: GETs served %d of %d (503: %d, no answer in 10 s: %d), POSTs served %d of %d "
              "(503: %d, no answer: %d), longest wait of those served %.3f s, %d reconnections\n",
              mode.c_str(), connections, served[0], probes, refused[0], unanswered[0], served[1], probes, refused[1],
              unanswered[1], longest, reconnects.load());
  return 0;
}
