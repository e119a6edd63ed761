// `vorlan dashboard` under load, abuse and Ctrl+C: the real program on a free
// loopback port with many clients at once, small ones of our own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::Dashboard;
using testing::err_json;
using testing::exchange;
using testing::RawClient;
using testing::Reply;
using testing::request;
using vorlan::testing::GitRepo;

// The build directory comes first, so tools built there win over installed ones of the same name.
std::string tool_path() {
  return vorlan::testing::build_bin().string() + ":" + vorlan::testing::system_path();
}

// A header line without its line end: request() adds that, and heads written by hand must add it
// themselves.
std::string host_of(int port) { return "Host: 127.0.0.1:" + std::to_string(port); }

// `vorlan index <repo>` as a user runs it; its result.
vorlan::testing::CmdResult index_repo(const fs::path& data, const fs::path& repo) {
  // Given the same data directory as a Dashboard, the run writes to the registry.db which that
  // dashboard reads.
  return vorlan::testing::run_cmd({(vorlan::testing::build_bin() / "vorlan").string(), "index", repo.string(), "--no-scip"}, {},
                 {"VORLAN_DATA_DIR=" + data.string(), "PATH=" + tool_path()});
}

// The status of a GET of `target` on a connection of its own; 0 when the
// server cannot be reached or does not answer. Asserts nothing.
int quiet_get(int port, const std::string& target) {
  // RawClient would record a test failure on a refused connection, and refusals are expected here
  // once a dashboard is shutting down.
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  std::string req = request("GET", target, {host_of(port), "Connection: close"});
  // A send that takes just part of the request counts as no answer; there is no retry.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string got;
  char chunk[65536];
  // "HTTP/1.1 200" is 12 characters, enough for the status; the rest of the reply is not waited
  // for.
  while (got.size() < 12) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return 0;
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return starts_with(got, "HTTP/1.1 ") ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

// Clients that send GETs of `targets` in turn, one connection per request,
// until destroyed. A request left unanswered is no failure of theirs.
class ReadLoad {
 public:
  // `targets` must not be empty, since its size is the divisor that picks the next target.
  ReadLoad(int port, std::vector<std::string> targets, int clients) : targets_(std::move(targets)) {
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, port, c] {
        // Each client starts at its own number, which spreads the clients over the targets: with 5
        // targets, client 3 asks for 3, 4, 0, 1 and so on.
        for (std::size_t i = static_cast<std::size_t>(c); !stop_.load(); ++i) {
          if (quiet_get(port, targets_[i % targets_.size()]) == 200) ++answered_;
        }
      });
  }
  ~ReadLoad() {
    // The flag is read between requests, so the destructor waits for each client's current request
    // to end. The threads use the members, hence the join before these are destroyed.
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  int answered() const { return answered_.load(); }

 private:
  std::vector<std::string> targets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

// A field of /proc/<pid>/status in kB.
long status_kb(int pid, const std::string& field) {
  // For a line such as "VmRSS:   5120 kB", the text after the colon goes to stol, which skips the
  // blanks and stops before the unit, giving 5120. The result is -1 if the process or the field
  // does not exist.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (starts_with(line, field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Sends a POST whose head announces `size` body bytes, then the body until
// the server answers; the status of the answer (0 when none came).
int post_large_body(int port, std::size_t size) {
  RawClient c(port);
  // request() gets no body here, so this sends the head alone with the announced length; the loop
  // below supplies the body.
  c.send(request("POST", "/api/graph", {host_of(port), "Content-Length: " + std::to_string(size)}));
  // The JSON around the padding takes 9 + 2 = 11 characters, so the body is exactly `size` bytes
  // long: 8,000,000 needs 7,999,989 times 'x'. A size below 11 would wrap around.
  std::string body = R"({"pad": ")" + std::string(size - 11, 'x') + "\"}";
  std::size_t sent = 0;
  int fd = c.fd();
  while (sent < body.size()) {
    // Waits for both directions, because the server may answer while most of the body is still
    // unsent.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // answered (or refused) before the end
    // The non-blocking send takes what fits in the socket buffer. A blocking one could hang on a
    // server that has stopped reading and would miss its answer.
    ssize_t n = ::send(fd, body.data() + sent, std::min<std::size_t>(body.size() - sent, 256 * 1024),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::optional<Reply> r = c.read_reply(60000);
  return r ? r->status : 0;
}

TEST(DashboardLoad, IndexRunsSucceedWhileTheDashboardServesReads) {
  TempDir dir("vorlan-dashboard-load-");
  fs::path data = dir.path() / "data";
  std::vector<std::unique_ptr<GitRepo>> repos;
  // The first repository is indexed before the dashboard starts, to give the readers a slug to ask
  // for; the second is left for the runs made under load.
  for (int i = 0; i < 2; ++i) {
    repos.push_back(std::make_unique<GitRepo>());
    for (int f = 0; f < 5; ++f)
      repos.back()->write("m" + std::to_string(f) + ".py", "def f" + std::to_string(f) + "():\n    return 1\n");
    repos.back()->commit_all();
  }
  ASSERT_EQ(index_repo(data, repos[0]->path()).status, 0);
  std::vector<registry::RegisteredRepo> rows = registry::Registry(data / "registry.db").list();
  ASSERT_EQ(rows.size(), 1u);

  Dashboard dash(data, testing::free_port(), {"--no-open"}, {{"PATH", tool_path()}});
  ASSERT_FALSE(dash.banner().empty()) << dash.err();
  int served = 0;
  {
    ReadLoad load(dash.port(),
                  {"/api/overview", "/api/repos", "/api/repos/" + rows[0].slug, "/api/graph", "/api/search?q=return"},
                  48);
    // Gives the readers time to get going, so that the index runs really compete with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Readers must never make a run fail: each run records itself, its graph
    // edges and its outcome in the registry the dashboard keeps reading.
    for (int run = 0; run < 2; ++run) {
      vorlan::testing::CmdResult r = index_repo(data, repos[1]->path());
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("database is locked"), std::string::npos) << r.out;
    }
    // Must be read before the block ends and `load` is gone.
    served = load.answered();
  }
  // Without a single answered read the runs would have met no competition and the test would prove
  // nothing.
  EXPECT_GT(served, 0);
  std::vector<registry::RegisteredRepo> after = registry::Registry(data / "registry.db").list();
  // The second repository was indexed twice but must appear once, so two rows are expected and not
  // three.
  ASSERT_EQ(after.size(), 2u);
  for (const registry::RegisteredRepo& row : after) EXPECT_EQ(row.status, "indexed") << row.slug;
  EXPECT_EQ(dash.stop(), 0) << dash.err();
}

// Gives each test a dashboard of its own on a new data directory. dash_ is declared after dir_ and
// so destroyed first: the program is stopped before its directory object goes away.
class DashboardAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    dash_ = std::make_unique<Dashboard>(dir_.path() / "data", testing::free_port());
    // A fatal failure in SetUp keeps the test body from running against a dashboard that did not
    // start.
    ASSERT_FALSE(dash_->banner().empty()) << dash_->err();
  }
  int port() const { return dash_->port(); }

  TempDir dir_{"vorlan-dashboard-abuse-"};
  std::unique_ptr<Dashboard> dash_;
};

TEST_F(DashboardAbuse, IdleConnectionsMakeRoomAndASlowHeadTimesOut) {
  // A head that trickles in is cut off long before an idle connection would be.
  std::optional<Reply> slow_reply;
  std::chrono::steady_clock::duration slow_took{};
  std::thread slow([&] {
    RawClient c(port());
    auto start = std::chrono::steady_clock::now();
    // The head has no closing blank line, and each further byte just lengthens the X-Slow value,
    // so the request never becomes complete.
    std::string head = "GET /api/graph HTTP/1.1\r\n" + host_of(port()) + "\r\nX-Slow: ";
    c.send(head);
    for (int i = 0; i < 60; ++i) {
      // The poll is both the half-second pause between bytes and the check for an answer. 60
      // rounds allow about 30 seconds of trickling, well beyond the 20 seconds accepted below.
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 500) > 0) break;
      c.send("a");
    }
    slow_reply = c.read_reply(1000);
    slow_took = std::chrono::steady_clock::now() - start;
  });
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 connections that send nothing leave room for a new client, again and again.
  for (int i = 0; i < 5; ++i) {
    Reply r = exchange(port(), request("GET", "/api/graph", {host_of(port())}));
    EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    // Adds a new idle connection after each request, so the next round faces the same pressure
    // even if the server dropped older ones to make room.
    idle.push_back(std::make_unique<RawClient>(port()));
  }
  // The join must come before the thread's results are read. It must also come before the first
  // ASSERT, which returns from the test: destroying a thread that is still joinable terminates the
  // program.
  slow.join();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->status, 408);
  EXPECT_LT(slow_took, std::chrono::seconds(20));
}

TEST_F(DashboardAbuse, LargeBodiesAreRefusedAndBodiesInFlightAreBounded) {
  // VmRSS is the memory resident now, while VmHWM, read at the end, is the highest it has been.
  // Their difference also catches a peak that has already passed.
  long before = status_kb(dash_->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  auto concurrently = [&](int clients, std::size_t size) {
    // Sized in advance so that each thread writes to its own element and no lock is needed.
    std::vector<int> statuses(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = post_large_body(port(), size); });
    for (std::thread& t : threads) t.join();
    return statuses;
  };
  // 60 bodies of 8 MB are 480 MB together, so a server that held them all would break the 256 MB
  // limit checked below.
  for (int status : concurrently(60, 8'000'000)) EXPECT_EQ(status, 413);
  // Bodies up to the cap are read, however many arrive at once.
  for (int status : concurrently(60, 1024 * 1024)) EXPECT_EQ(status, 405);
  long peak = status_kb(dash_->pid(), "VmHWM");
  // Both values are in kB, so 256 * 1024 stands for 256 MB.
  EXPECT_LE(peak - before, 256 * 1024) << "the dashboard grew by " << (peak - before) / 1024 << " MB";
  // An ordinary request must still succeed after all the refusals.
  EXPECT_EQ(exchange(port(), request("GET", "/api/graph", {host_of(port())})).status, 200);
}

TEST_F(DashboardAbuse, ClientFaultsAre400WithTheirText) {
  GitRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit_all();
  // Registers the repository directly, without an index run, so that the name "alpha" resolves in
  // the cases below.
  registry::Registry(dir_.path() / "data" / "registry.db")
      .upsert("alpha", repo.path().string(), "python", std::nullopt, "indexed");
  const std::string host = host_of(port());
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port());
  // Far longer than the 255 bytes Linux file systems commonly allow for one name, which leads to
  // the "File name too long" text.
  const std::string long_name(5000, 'a');
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string error;
  };
  // The 200,000 character path exceeds the 128 KiB that Linux usually allows for a single program
  // argument, so starting git fails with "Argument list too long". POST /api/graph answers 405 in
  // the large body test; the 400 expected here shows that the duplicate Origin is noticed first.
  const std::vector<Case> cases = {
      {"POST", "/api/tools/searchCode/invoke", {host}, R"({"query": "x", "limit": -1})",
       "limit must be an integer from 1 to 1000"},
      {"POST", "/api/tools/documentSymbols/invoke", {host}, R"({"repo": "alpha", "path": "../x"})",
       "invalid path '../x'"},
      {"GET", "/api/repos/alpha/file?p=" + long_name, {host}, std::nullopt,
       "cannot resolve " + long_name + ": File name too long"},
      {"POST", "/api/repos/index", {host}, Json{{"path", "/" + std::string(200'000, 'a')}}.dump(),
       "cannot start git: Argument list too long"},
      {"GET", "/api/graph", {host, "Host: evil.example"}, std::nullopt, "duplicate Host header"},
      {"POST", "/api/graph", {host, origin, "Origin: http://evil.example"}, "{}", "duplicate Origin header"},
  };
  for (const Case& c : cases) {
    Reply r = exchange(port(), request(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(r.status, 400) << c.target.substr(0, 60) << ": " << r.body.substr(0, 200);
    // Compares the whole body, so a change in the wording of an error has to be made here as well.
    EXPECT_EQ(r.body, err_json(c.error)) << c.target.substr(0, 60);
  }
  EXPECT_EQ(dash_->err(), "") << "a client's fault is not the dashboard's";
}

// A connection of its own that is left open; -1 when the server cannot be reached.
int open_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // On success the caller owns the descriptor and must close it; a failed connect closes it here.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_quietly(int fd, const std::string& bytes) {
  // Makes one attempt that does not block, because a single thread serves all the slow clients and
  // one full buffer would hold up the others. A partial send counts as failure.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// 300 clients that trickle a request head (a byte a second) and 20 that
// announce a 1 MiB body and never send it, each reconnecting when closed.
class SlowClients {
 public:
  // All connections are opened before the thread starts. From then on the descriptors belong to
  // the thread alone until the destructor has joined it, so they need no lock.
  explicit SlowClients(int port) : port_(port) {
    for (int i = 0; i < 300; ++i) trickling_.push_back(open_trickling());
    for (int i = 0; i < 20; ++i) unsent_.push_back(open_unsent());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // A failed send is how a dropped connection shows up; its slot then gets a new one. A slot
        // at -1 is tried again on the next pass.
        for (int& fd : trickling_)
          if (fd < 0 || !send_quietly(fd, "a")) reopen(fd, open_trickling());
        for (int& fd : unsent_)
          if (fd < 0 || closed(fd)) reopen(fd, open_unsent());
        // Ten naps of 100 ms make up the second between bytes while letting the destructor stop
        // the thread sooner.
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlowClients() {
    stop_.store(true);
    // The thread could still replace descriptors, so it has to end before they are closed.
    thread_.join();
    for (int fd : trickling_) if (fd >= 0) ::close(fd);
    for (int fd : unsent_) if (fd >= 0) ::close(fd);
  }

 private:
  int open_trickling() {
    int fd = open_connection(port_);
    if (fd >= 0) send_quietly(fd, "GET /api/graph HTTP/1.1\r\n" + host_of(port_) + "\r\nX-Slow: ");
    return fd;
  }
  int open_unsent() {
    int fd = open_connection(port_);
    // The head is complete and announces 1 MiB, but no body byte follows, so the server is left
    // waiting for the body.
    if (fd >= 0) send_quietly(fd, request("POST", "/api/repos/index", {host_of(port_), "Content-Length: 1048576"}));
    return fd;
  }
  // Takes the slot by reference so that the vector holds the new descriptor. `fresh` may be -1
  // when the server could not be reached.
  static void reopen(int& fd, int fresh) {
    if (fd >= 0) ::close(fd);
    fd = fresh;
  }
  static bool closed(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  const int port_;
  std::vector<int> trickling_, unsent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(DashboardAbuse, TricklingClientsAndUnsentBodiesKeepNoOneWaiting) {
  SlowClients slow(port());
  // Lets the slow clients occupy the server before the first measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port());
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    // The 5 second timeout is longer than the 1 second accepted below, so a late answer still
    // shows its status and fails on time alone.
    Reply got = exchange(port(), request("GET", "/api/graph", {host_of(port())}), 5000);
    EXPECT_EQ(got.status, 200) << round << ": " << got.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << round;
    start = std::chrono::steady_clock::now();
    // The expected error is about the content of the body, so this round trip covers reading a
    // body to its end while the unsent ones are pending.
    Reply posted = exchange(port(), request("POST", "/api/repos/index", {host_of(port()), origin}, R"({"path": ""})"), 5000);
    EXPECT_EQ(posted.status, 400) << round << ": " << posted.body;
    EXPECT_EQ(posted.body, err_json("body must include a string 'path'"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << round;
    // The pauses stretch the rounds over several passes of the trickling thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Runs a search, which starts the dashboard's lexical service: the
// service's pid, or -1 with the failure said when the search failed or no
// service runs.
int start_lexical_service(const Dashboard& dash) {
  Reply first = exchange(dash.port(), request("GET", "/api/search?q=main", {host_of(dash.port())}));
  EXPECT_EQ(first.status, 200) << first.body;
  // Looks among the dashboard's child processes, so a service belonging to another dashboard is
  // not counted.
  std::vector<int> zoekt = testing::child_processes(dash.pid(), "zoekt-webserver");
  EXPECT_EQ(zoekt.size(), 1u) << "the search started the lexical service";
  return first.status == 200 && zoekt.size() == 1 ? zoekt.front() : -1;
}

// The lexical service the dashboard started ends with it, also when nothing
// of the dashboard runs to stop it.
TEST(DashboardKilled, ItsLexicalServiceEndsWithIt) {
  TempDir dir("vorlan-dashboard-killed-");
  Dashboard dash(dir.path() / "data", testing::free_port(), {"--no-open"}, {{"PATH", tool_path()}});
  ASSERT_FALSE(dash.banner().empty()) << dash.err();
  const int zoekt = start_lexical_service(dash);
  // Must stop the test on -1: kill(-1, SIGKILL) further down would signal every process the user
  // is allowed to signal.
  ASSERT_GT(zoekt, 0);
  ::kill(dash.pid(), SIGKILL);
  // 128 + 9 = 137 confirms that the signal ended it and not an exit of its own. wait() also
  // forgets the pid, so the destructor sends nothing more.
  EXPECT_EQ(dash.wait(), 128 + SIGKILL);
  EXPECT_TRUE(testing::process_ends(zoekt)) << "the lexical service outlived the killed dashboard";
  // Cleans up after a failed check, so that the service does not outlive the test.
  if (testing::process_alive(zoekt)) ::kill(zoekt, SIGKILL);
}

// Killed together with its guardian, in either order, the dashboard still
// takes its lexical service along. The guardian shows in ps as one, so that
// `kill -9 $(pgrep -f 'vorlan dashboard')` no longer takes it for a second
// dashboard and kills both.
TEST(DashboardKilled, ItsLexicalServiceEndsWithItAndItsGuardianKilledTogether) {
  for (bool guardian_first : {true, false}) {
    // Adds the order to each failure message, as both passes run the same checks.
    SCOPED_TRACE(guardian_first ? "guardian first" : "dashboard first");
    TempDir dir("vorlan-dashboard-killed-");
    Dashboard dash(dir.path() / "data", testing::free_port(), {"--no-open"}, {{"PATH", tool_path()}});
    ASSERT_FALSE(dash.banner().empty()) << dash.err();
    const int zoekt = start_lexical_service(dash);
    ASSERT_GT(zoekt, 0);
    // Named by the guardian itself once it runs (bounded against a hang).
    std::vector<int> guardians;
    // Looks at once and then every 100 ms, about 60 seconds in all, because the guardian's name
    // may not show yet when the search returns.
    for (int i = 0; i < 600 && guardians.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      guardians = testing::child_processes(dash.pid(), "vorlan guardian");
    }
    // With an empty list the kills below would hit the dashboard alone and the test would pass
    // without covering the guardian.
    ASSERT_FALSE(guardians.empty()) << "no child of the dashboard shows as its guardian";
    for (int guardian : guardians) EXPECT_EQ(vorlan::testing::command_line(guardian), "vorlan guardian");
    // The pids were collected while the dashboard was alive; once it is dead, its former children
    // can no longer be found through it.
    auto kill_guardians = [&] {
      for (int guardian : guardians) ::kill(guardian, SIGKILL);
    };
    if (guardian_first) kill_guardians();
    ::kill(dash.pid(), SIGKILL);
    if (!guardian_first) kill_guardians();
    EXPECT_EQ(dash.wait(), 128 + SIGKILL);
    // Allows 60 seconds in place of the default 10 for the service to end.
    EXPECT_TRUE(testing::process_ends(zoekt, 60000)) << "the lexical service outlived the dashboard and its guardian";
    if (testing::process_alive(zoekt)) ::kill(zoekt, SIGKILL);
  }
}

TEST(DashboardCtrlC, EndsCleanlyWithRequestsInFlightAndStopsZoekt) {
  TempDir dir("vorlan-dashboard-ctrlc-");
  fs::path data = dir.path() / "data";
  std::vector<std::unique_ptr<GitRepo>> repos;
  for (int i = 0; i < 2; ++i) {
    repos.push_back(std::make_unique<GitRepo>());
    // Both files contain "main", so the search matches in each repository, while the returned
    // number keeps their contents different.
    repos.back()->write("main.py", "def main():\n    return " + std::to_string(i) + "\n");
    repos.back()->commit_all();
    ASSERT_EQ(index_repo(data, repos.back()->path()).status, 0);
  }
  const std::string slug = registry::Registry(data / "registry.db").list().front().slug;
  // The second round starts on the data directory the first one left behind, so a shutdown that
  // spoils it for the next start would show here.
  for (int round = 0; round < 2; ++round) {
    Dashboard dash(data, testing::free_port(), {"--no-open"}, {{"PATH", tool_path()}});
    ASSERT_FALSE(dash.banner().empty()) << dash.err();
    // Done before the load starts, so that the pid of the service is known before the dashboard is
    // told to stop.
    const int zoekt = start_lexical_service(dash);
    ASSERT_GT(zoekt, 0);
    // Declared outside the block because the checks on it wait until the readers are gone.
    int status = -1;
    {
      ReadLoad load(dash.port(), {"/api/repos", "/api/search?q=main", "/api/search?q=main&repo=" + slug}, 32);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      // The readers are still sending when SIGINT arrives, which is what puts requests in flight.
      // They end after this call; until then refused connections merely count as unanswered.
      status = dash.stop();
    }
    EXPECT_EQ(status, 0) << round << ": " << dash.err();
    // The exit status alone is not enough: a shutdown that cuts off requests must not write
    // anything to standard error either.
    EXPECT_EQ(dash.err(), "") << round;
    EXPECT_TRUE(testing::process_ends(zoekt, 5000)) << round << ": the lexical service outlived the dashboard";
    if (testing::process_alive(zoekt)) ::kill(zoekt, SIGKILL);
  }
}

}  // namespace
}  // namespace vorlan::dashboard
