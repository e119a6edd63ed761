// bench_dashboard: a bounded load test of the real `vorlan dashboard` on
// loopback. It registers one repository (a file of 5,000 lines and an index
// log) in a scratch data directory, starts the dashboard, and sends REQUESTS
// requests from CONNECTIONS concurrent keep-alive connections (or, with
// --fresh, one new connection per request), cycling through the repository
// list, the file viewer, the log tail and the graph. It prints requests per
// second, latency percentiles, errors (any answer but 200, or a failed
// connection), and the dashboard's open descriptors and threads when idle
// before and after.
//
//   bench_dashboard <vorlan> [--requests N] [--connections C] [--fresh]
//   bench_dashboard <vorlan> --cards N
//
// With --cards it instead registers N git repositories, each with a published
// pointer and metadata at its HEAD, and sends only GET /api/repos (the same
// figures; each answer must hold N fresh cards).
//
//   bench_dashboard <vorlan> --cards 25 --connections 1 --requests 200
//   bench_dashboard <vorlan> --cards 25 --connections 50 --requests 1000
//
// Run by hand only; the load is bounded by N and by a 60 s limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/registry/registry.hpp"

// Prepares a scratch data directory, runs the dashboard as a child process against it, and drives
// it with plain blocking sockets. The fixtures must be complete before the child starts, and the
// load waits until a probe connection succeeds. Worker threads share one atomic counter that hands
// out request numbers and one that counts errors; each keeps its own latencies and merges them
// under a mutex when it ends. Descriptor and thread counts come from /proc, so they are read while
// the child still runs, before it is interrupted and reaped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns a connected socket that the caller must close, or -1. Besides serving the workers, it is
// the probe that tells when the dashboard has begun to listen.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, a small request could be held back until earlier data is acknowledged, and that
  // wait would show up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A receive that stays silent for 10 s fails, so round_trip returns -1 and a stalled answer
  // cannot block its worker forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one request and reads its response; the status, or -1.
int round_trip(int fd, const std::string& req, std::string& buf) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole benchmark.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  // The caller reuses this buffer between requests and inspects it afterwards, so it must hold
  // exactly the latest answer.
  buf.clear();
  std::size_t head = std::string::npos, need = 0;
  char chunk[65536];
  for (;;) {
    // The header end is located once, and from then on only the total size matters. With the blank
    // line at offset 100 and a Content-Length of 250, need is 100 + 4 + 250 = 354 bytes. An answer
    // without that header, spelled exactly so, counts as failed.
    if (head == std::string::npos && (head = buf.find("\r\n\r\n")) != std::string::npos) {
      std::size_t at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > head) return -1;
      need = head + 4 + std::stoul(buf.substr(at + 16));
    }
    // In "HTTP/1.1 200 OK" the status code starts at offset 9, after the version and a space.
    if (head != std::string::npos && buf.size() >= need) return std::stoi(buf.substr(9, 3));
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed before the answer was complete; a negative value covers errors
    // and the receive timeout.
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed so that the dashboard can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Counts the entries of the process's fd directory, one per open descriptor. The iterator throws
// if the process is gone.
int count_fds(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

int count_threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Picks the value at index p * n, capped at n - 1: for 2000 values, p 0.50 takes index 1000 and p
// 1.0 takes 1999, the maximum. It reorders v but keeps its values, so repeated calls on one vector
// are fine.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_dashboard <vorlan> [--requests N] [--connections C] [--fresh]\n";
    return 2;
  }
  std::string vorlan = argv[1];
  // Zero cards selects the mixed load; the option's lower bound of 1 keeps that value for "not
  // given".
  int requests = 2000, connections = 50, cards = 0;
  bool fresh = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc) requests = std::min(std::stoi(argv[++i]), 100000);
    else if (a == "--connections" && i + 1 < argc) connections = std::clamp(std::stoi(argv[++i]), 1, 200);
    else if (a == "--fresh") fresh = true;
    else if (a == "--cards" && i + 1 < argc) cards = std::clamp(std::stoi(argv[++i]), 1, 500);
  }

  vorlan::TempDir dir("vorlan-bench-dashboard-");
  fs::path data = dir.path() / "data", repo = dir.path() / "repo";
  fs::create_directories(repo / "src");
  fs::create_directories(data / "logs");
  {
    // The enclosing block closes both files and destroys the registry object before anything else
    // uses them.
    std::ofstream f(repo / "src" / "big.txt");
    for (int i = 1; i <= 5000; ++i) f << "line " << i << " of a file the viewer reads in windows\n";
    std::ofstream log(data / "logs" / "bench.log");
    for (int i = 0; i < 2000; ++i) log << "[index] step " << i << " done\n";
    vorlan::registry::Registry reg(data / "registry.db");
    reg.upsert("bench", repo.string(), "unknown", std::nullopt, "indexed");
  }

  for (int i = 0; i < cards; ++i) {
    std::string slug = "repo" + std::to_string(i);
    fs::path r = dir.path() / "repos" / slug;
    fs::create_directories(r);
    // The temporary stream is closed at the end of this statement, so git add sees the full
    // content.
    std::ofstream(r / "main.c") << "int main(void) { return " << i << "; }\n";
    vorlan::ProcessOptions o;
    o.cwd = r;
    // Git needs an identity to commit, and this supplies one without relying on the user's
    // configuration.
    o.env = {{"GIT_AUTHOR_NAME", "b"}, {"GIT_AUTHOR_EMAIL", "b@b"}, {"GIT_COMMITTER_NAME", "b"},
             {"GIT_COMMITTER_EMAIL", "b@b"}};
    vorlan::run_process({"git", "init", "-q"}, o);
    vorlan::run_process({"git", "add", "-A"}, o);
    vorlan::run_process({"git", "commit", "-qm", "c"}, o);
    // The output ends in a newline; the first 40 characters are the commit hash. The same hash
    // goes into the snapshot name, the metadata and the registry, which must agree.
    std::string head = vorlan::run_process({"git", "rev-parse", "HEAD"}, o).out.substr(0, 40);
    fs::path idx = data / "scip" / "local" / slug / "head";
    fs::create_directories(idx);
    std::string name = "index-" + head + "-g.db";
    std::ofstream(idx / name) << "snapshot";
    std::ofstream(idx / ("index-" + head + "-g.metadata.json"))
        << R"({"project": "local", "repo": ")" << slug << R"(", "branch": "head", "commit_sha": ")" << head
        << R"(", "published_at": "2026-01-01T00:00:00+00:00", "generation": "g", "source_hash": "h"})";
    std::ofstream(idx / "current") << name;
    vorlan::registry::Registry reg(data / "registry.db");
    reg.upsert(slug, r.string(), "unknown", head, "indexed");
  }

  int port = free_port();
  std::string data_env = "VORLAN_DATA_DIR=" + data.string();
  // An inherited data directory setting is dropped before the scratch one is added, so the child
  // sees just one value.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VORLAN_DATA_DIR=", 16) != 0) envp.push_back(*e);
  envp.push_back(data_env.data());
  envp.push_back(nullptr);
  std::string port_text = std::to_string(port);
  std::vector<std::string> args{vorlan, "dashboard", "--port", port_text, "--no-open"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, vorlan.c_str(), &fa, nullptr, cargv.data(), envp.data()) != 0) {
    std::cerr << "cannot start " << vorlan << "\n";
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Tries up to 100 times with 50 ms pauses, so about 5 s.
  for (int i = 0; i < 100; ++i) {  // until it listens
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int idle_fds = count_fds(pid), idle_threads = count_threads(pid);

  const std::string host = "Host: 127.0.0.1:" + port_text + "\r\n";
  const std::string conn_header = fresh ? "Connection: close\r\n" : "";
  const std::vector<std::string> targets =
      cards > 0 ? std::vector<std::string>{"/api/repos"}
                : std::vector<std::string>{
                      "/api/repos",
                      "/api/repos/bench/file?p=src/big.txt&start=2500",
                      "/api/repos/bench/log?offset=1000",
                      "/api/graph",
                  };
  // Every card list must show all the published repositories fresh.
  auto wrong_cards = [&](const std::string& answer) {
    // In cards mode "bench" is registered too, without a commit, so the list is expected to hold
    // more than N repositories but exactly N fresh ones.
    if (cards == 0) return false;
    int n = 0;
    for (std::size_t at = 0; (at = answer.find(R"("freshness": "fresh")", at)) != std::string::npos; ++at) ++n;
    return n != cards;
  };
  std::atomic<int> next{0}, errors{0};
  std::mutex mu;
  std::vector<double> latencies;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      std::string buf;
      int fd = fresh ? -1 : connect_to(port);
      // Each number goes to one worker, so with four targets requests 0 to 3 cover them all and 4
      // starts again. The deadline is checked between requests; one already under way is allowed
      // to finish.
      for (int k; (k = next.fetch_add(1)) < requests && Clock::now() < deadline;) {
        std::string req = "GET " + targets[static_cast<std::size_t>(k) % targets.size()] + " HTTP/1.1\r\n" + host +
                          conn_header + "\r\n";
        auto t0 = Clock::now();
        // Connecting falls inside the timed span for one-shot requests and after a failure,
        // whereas the first keep-alive connection is opened before timing.
        if (fd < 0) fd = connect_to(port);
        int status = fd < 0 ? -1 : round_trip(fd, req, buf);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 200 || wrong_cards(buf)) ++errors;
        // After a failed exchange, leftover bytes could be taken for the next answer, so the
        // connection is replaced. A complete answer with another status leaves it usable.
        if (fresh || status < 0) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      // Merging once per worker keeps lock waits out of the measured latencies.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Gives the dashboard time to release the closed connections before its descriptors and threads
  // are counted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int after_fds = count_fds(pid), after_threads = count_threads(pid);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // Failed requests are included, and the number falls below the requested one if the deadline cut
  // the run short.
  std::size_t done = latencies.size();
  if (cards > 0) std::printf("GET /api/repos with %d repositories\n", cards);
  std::printf("requests %zu over %d %s connections in %.3f s: %.1f requests/s\n", done, connections,
              fresh ? "one-shot" : "keep-alive", secs, static_cast<double>(done) / secs);
  std::printf("latency ms: p50 %.3f  p99 %.3f  max %.3f\n", percentile(latencies, 0.50), percentile(latencies, 0.99),
              percentile(latencies, 1.0));
  std::printf("errors %d\n", errors.load());
  std::printf("dashboard descriptors idle %d, after %d; threads idle %d, after %d; exit %d\n", idle_fds, after_fds,
              idle_threads, after_threads, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return errors.load() == 0 ? 0 : 1;
}
