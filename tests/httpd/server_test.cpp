// The server on a loopback port, spoken to with raw sockets: slow and idle
// clients cost no thread and keep no one waiting, bodies are held by the
// bytes that came, slow bodies are cut, and handlers end as they should.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorlan/common/fs.hpp"
#include "vorlan/httpd/httpd.hpp"

namespace vorlan::httpd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::string body;
  bool close = false;
  std::string connection;  // the value of its Connection header ("": none)
};

// One client connection.
class Client {
 public:
  // With `receive_buffer`, the socket's receive buffer is that small, so
  // that what the client does not read stays with the server.
  explicit Client(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0)
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // One answer framed by its Content-Length; none when the server closed or
  // nothing whole came within `timeout`.
  std::optional<Reply> reply(milliseconds timeout = milliseconds(10'000)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        std::size_t at = head.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (buf_.size() >= end + 4 + length) {
          Reply r;
          r.status = std::stoi(head.substr(9, 3));
          r.body = buf_.substr(end + 4, length);
          r.close = head.find("Connection: close") != std::string::npos;
          if (std::size_t c = head.find("\r\nConnection: "); c != std::string::npos)
            r.connection = head.substr(c + 14, head.find("\r\n", c + 14) - (c + 14));
          buf_.erase(0, end + 4 + length);
          return r;
        }
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fill(static_cast<int>(left))) return std::nullopt;
    }
  }
  // True when the server closes the connection within `timeout`.
  bool closed(milliseconds timeout = milliseconds(5'000)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char c[4096];
      ssize_t n = ::recv(fd_.get(), c, sizeof c, 0);
      if (n <= 0) return true;
    }
  }
  // Sends `bytes` one byte per write when `bytewise`; the server may have
  // closed meanwhile, which its answer will tell.
  void send_raw(const std::string& bytes, bool bytewise) {
    const std::size_t step = bytewise ? 1 : std::max<std::size_t>(bytes.size(), 1);
    for (std::size_t at = 0; at < bytes.size(); at += step)
      if (::send(fd_.get(), bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL) < 0) return;
  }
  void shut_write() { ::shutdown(fd_.get(), SHUT_WR); }
  int fd() const { return fd_.get(); }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_.get(), c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }
  FileDescriptor fd_;
  std::string buf_;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"; }
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server on a free loopback port, run on a thread of its own. A GET's body
// is not read, any other method's is; /live is answered without a handler;
// /block waits for release(); /throw fails; /drop fails with what is no
// std::exception; /bytes/<n> answers n bytes; everything else echoes
// "<method> <target> <body bytes>".
class Served {
 public:
  explicit Served(Limits limits = {}) {
    limits.stop_on_interrupt = false;
    Handlers h;
    h.head = [](const Request& req) -> HeadAction {
      if (req.target == "/live") return Response{200, {}, "alive", false};
      return Proceed{.read_body = req.method != "GET"};
    };
    h.handle = [this](const Request& req) -> Response {
      if (req.target == "/block") released_.wait();
      if (req.target == "/throw") throw std::runtime_error("boom");
      if (req.target == "/drop") throw 7;
      if (req.target.starts_with("/bytes/")) return Response{200, {}, std::string(std::stoul(req.target.substr(7)), 'b')};
      return Response{200, {}, req.method + " " + req.target + " " + std::to_string(req.body.size()), false};
    };
    h.refuse = [](int status, std::string_view message) { return Response{status, {}, std::string(message), true}; };
    server_ = std::make_unique<Server>(listen_tcp("127.0.0.1", 0), std::move(h), limits);
    runner_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    release();
    stop();
  }
  void stop() {
    if (!runner_.joinable()) return;
    server_->stop();
    runner_.join();
  }
  void release() {
    if (!released_set_) released_promise_.set_value();
    released_set_ = true;
  }
  int port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  std::promise<void> released_promise_;
  std::shared_future<void> released_ = released_promise_.get_future().share();
  bool released_set_ = false;
  std::unique_ptr<Server> server_;
  std::thread runner_;
};

// Waits for `condition`, at most `timeout`.
template <typename F>
bool eventually(F condition, milliseconds timeout = milliseconds(10'000)) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(HttpServer, SlowAndSilentClientsCostNoThreadAndKeepNoOneWaiting) {
  Served s;
  const std::size_t threads_before = threads_of_this_process();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    slow.back()->send("GET / HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    slow.back()->send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return s.server().counts().connections == 320; }));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) slow[static_cast<std::size_t>(i)]->send("a");
    Client fresh(s.port());
    fresh.send(get("/a"));
    std::optional<Reply> r = fresh.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /a 0");
    fresh.send(post("/b", "{}"));
    r = fresh.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /b 2");
  }
  // The last body is given back just after its answer went out, so the
  // count may lag the reply by a moment; the unsent bodies never give back.
  EXPECT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 0; }, milliseconds(2'000)))
      << "bodies announced and never sent hold nothing: " << s.server().counts().body_bytes_in_flight;
  // Only the six requests that were whole could need a worker; the 320
  // connections added no thread of their own.
  EXPECT_LE(threads_of_this_process(), threads_before + 6);
}

TEST(HttpServer, TheBodyBudgetHoldsTheBytesReceivedUntilTheHandlerIsDone) {
  Limits limits;
  limits.max_body_bytes_in_flight = 40 * 1024;
  limits.request_timeout = milliseconds(1500);
  Served s(limits);
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<Client>(s.port()));
    holders.back()->send(post("/block", std::string(10 * 1024, 'x')));
  }
  ASSERT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 40 * 1024; }))
      << s.server().counts().body_bytes_in_flight;
  // The budget is spent: what came with a head is taken, and one body at a
  // time reads on beyond the budget, so that some body always completes.
  Client beyond(s.port());
  beyond.send("POST /y HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'w'));
  ASSERT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 40 * 1024 + 1000; }));
  beyond.send(std::string(1000, 'w'));
  std::optional<Reply> r = beyond.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /y 2000");
  // While that one body stalls, the others wait, and go on when it is cut.
  Client stalled(s.port());
  stalled.send("POST /y HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'w'));
  ASSERT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 40 * 1024 + 1000; }));
  Client waiting(s.port());
  waiting.send("POST /z HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'w'));
  ASSERT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 40 * 1024 + 2000; }));
  waiting.send(std::string(1000, 'w'));
  EXPECT_FALSE(waiting.reply(milliseconds(300)));
  std::optional<Reply> cut = stalled.reply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 408);
  r = waiting.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /z 2000");
  // Once the handlers are done with theirs, bodies are read again.
  s.release();
  for (auto& h : holders) {
    r = h->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /block 10240");
  }
  ASSERT_TRUE(eventually([&] { return s.server().counts().body_bytes_in_flight == 0; }));
  Client later(s.port());
  later.send(post("/z", std::string(30 * 1024, 'y')));
  r = later.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /z 30720");
}

TEST(HttpServer, ABodyThatHoldsMemoryIsCutWhenItFallsBelowTheFloorRate) {
  Limits limits;
  limits.floor_rate = 64 * 1024;
  limits.floor_allowance = 16 * 1024;
  limits.request_timeout = milliseconds(3000);
  Served s(limits);
  // 32 KiB at once, then nothing: below 64 KiB/s on average half a second later.
  Client stalled(s.port());
  auto start = Clock::now();
  stalled.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(32 * 1024, 'x'));
  std::optional<Reply> cut = stalled.reply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 408);
  EXPECT_EQ(cut->body, "request body not received in time");
  EXPECT_LT(Clock::now() - start, limits.request_timeout) << "cut by the floor, not by the request's time";
  EXPECT_TRUE(stalled.closed());
  // A small body costs little: it is given its request's whole time.
  Client small(s.port());
  start = Clock::now();
  small.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(1024, 'x'));
  std::optional<Reply> r = small.reply();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 408);
  EXPECT_GE(Clock::now() - start, limits.request_timeout - milliseconds(100));
  // A body that comes at once is never cut, however large.
  Client fast(s.port());
  fast.send(post("/y", std::string(1024 * 1024, 'z')));
  r = fast.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /y 1048576");
}

TEST(HttpServer, RequestsOfOneConnectionAreAnsweredInOrderAndFailuresAsTheyShould) {
  Served s;
  Client c(s.port());
  c.send(get("/1") + post("/2", "abc") + get("/live") + get("/3"));
  for (const std::string expected : {"GET /1 0", "POST /2 3", "alive", "GET /3 0"}) {
    std::optional<Reply> r = c.reply();
    ASSERT_TRUE(r) << "no answer where " << expected << " was due";
    EXPECT_EQ(r->body, expected);
  }
  c.send(get("/throw"));
  std::optional<Reply> failed = c.reply();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "boom");
  EXPECT_TRUE(failed->close);
  EXPECT_TRUE(c.closed());
  Client dropped(s.port());
  dropped.send(get("/drop"));
  EXPECT_FALSE(dropped.reply()) << "no answer at all";
  // Refusals of the server's own end the connection after the answer.
  Client bad(s.port());
  bad.send("GET / HTTP/1.2\r\n\r\n");
  std::optional<Reply> refused = bad.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 505);
  EXPECT_TRUE(bad.closed());
  Client big(s.port());
  big.send("POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n");
  std::optional<Reply> too_large = big.reply();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, "request body too large");
}

// Sends `bytes` (whole or byte by byte), half-closes, and reads every answer
// until the server closes: "<status> <body>", with " | close" when the answer
// says the connection ends. Whole bytes are corked, so that the end of input
// comes with them.
std::vector<std::string> answers_to(int port, const std::string& bytes, bool bytewise) {
  Client c(port);
  int one = 1;
  if (!bytewise) ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  c.send_raw(bytes, bytewise);
  c.shut_write();
  std::vector<std::string> answers;
  while (std::optional<Reply> r = c.reply(milliseconds(5'000)))
    answers.push_back(std::to_string(r->status) + " " + r->body + (r->close ? " | close" : ""));
  EXPECT_TRUE(c.closed(milliseconds(100))) << "the server ends the connection";
  return answers;
}

// Where a request's body ends, read one way by both framing policies, fed
// whole and byte by byte: each case is a class of the published
// request-smuggling cases. A request that follows a body is answered only
// when the body's end is certain.
TEST(HttpServer, AFramingIsReadOneWayWhicheverWayItArrives) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  auto post = [](const std::string& headers, const std::string& body) {
    return "POST /p HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
  };
  auto get_with = [](const std::string& headers, const std::string& body) {
    return "GET /g HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n" + body;
  };
  using Answers = std::vector<std::string>;
  const Answers both = {"200 POST /p 5", "200 GET /next 0"};
  const Answers malformed = {"400 malformed request | close"};
  const Answers invalid = {"400 invalid Content-Length | close"};
  const Answers too_large = {"413 request body too large | close"};
  const Answers chunked = {"501 Transfer-Encoding is not supported | close"};
  struct Case {
    std::string what;
    std::string bytes;
    Answers lenient, strict;
  };
  const std::vector<Case> cases = {
      {"plain", post("Content-Length: 5\r\n", "hello") + next, both, both},
      {"bare LF line ends", "POST /p HTTP/1.1\nHost: a\nContent-Length: 5\n\nhello" + next, both, both},
      {"bare CR", "POST /p HTTP/1.1\r\nHost: a\rContent-Length: 5\r\n\r\nhello" + next, malformed, malformed},
      {"bare CR hiding a header",
       "POST /api/overview HTTP/1.1\r\nHost: localhost\r\nX:\rContent-Length: 44\r\n\r\n"
       "GET /api/tools HTTP/1.1\r\nHost: localhost\r\n\r\n",
       malformed, malformed},
      {"CR before the length", post("Content-Length: \r5\r\n", "hello") + next, malformed, malformed},
      {"CR CR LF", post("Content-Length: 5\r\nX: a\r\r\n", "hello") + next, malformed, malformed},
      {"VT", post("Content-Length: \v5\r\n", "hello") + next, malformed, malformed},
      {"FF", post("Content-Length: 5\f\r\n", "hello") + next, malformed, malformed},
      {"a lone FF", post("Content-Length: 5\r\nX: \f\r\n", "hello") + next, malformed, malformed},
      {"NUL", post(std::string("Content-Length: 5\0\r\n", 20), "hello") + next, malformed, malformed},
      {"tabs around", post("Content-Length:\t5 \t\r\n", "hello") + next, both, both},
      {"obs-fold", post("Content-Length: 5\r\n X: y\r\n", "hello") + next, malformed, malformed},
      {"obs-fold of the length", post("X: y\r\n\tContent-Length: 5\r\n", "hello") + next, malformed, malformed},
      {"white space before the colon", post("Content-Length : 5\r\n", "hello") + next, malformed, malformed},
      {"CL and TE", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") + next, chunked, chunked},
      {"TE and CL", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n") + next, chunked, chunked},
      {"TE on a GET", get_with("Transfer-Encoding: chunked\r\n", "0\r\n\r\n") + next, chunked, chunked},
      {"duplicate, same", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello") + next, both, both},
      {"duplicate, different", post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!") + next, invalid, invalid},
      {"a list", post("Content-Length: 5, 5\r\n", "hello") + next, invalid, invalid},
      {"empty", post("Content-Length:\r\n", "") + next, {"200 POST /p 0 | close"}, invalid},
      {"blank", post("Content-Length:  \r\n", "") + next, {"200 POST /p 0 | close"}, invalid},
      {"plus", post("Content-Length: +5\r\n", "hello") + next, both, invalid},
      {"minus", post("Content-Length: -5\r\n", "hello") + next, {"200 POST /p 0 | close"}, invalid},
      {"leading zeros", post("Content-Length: 005\r\n", "hello") + next, both, both},
      {"not a number", post("Content-Length: 5a\r\n", "hello") + next, invalid, invalid},
      {"obs-text", post("Content-Length: 5\xa0\r\n", "hello") + next, invalid, invalid},
      {"beyond max_body", post("Content-Length: 1048577\r\n", "") + next, too_large, too_large},
      {"19 digits", post("Content-Length: 1000000000000000000\r\n", "") + next, too_large, invalid},
      {"beyond 64 bits", post("Content-Length: 99999999999999999999\r\n", "") + next, too_large, invalid},
      {"a GET's zero length", get_with("Content-Length: 0\r\n", "") + next, {"200 GET /g 0", "200 GET /next 0"},
       {"200 GET /g 0", "200 GET /next 0"}},
      {"a GET's unread body", get_with("Content-Length: 5\r\n", "hello") + next, {"200 GET /g 0 | close"},
       {"200 GET /g 0 | close"}},
      {"a GET's unreadable length", get_with("Content-Length: x\r\n", "") + next, {"200 GET /g 0 | close"},
       {"200 GET /g 0 | close"}},
      {"a body behind an answer given at once", "POST /live HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next,
       {"200 alive | close"}, {"200 alive | close"}},
      {"pipelined", post("Content-Length: 2\r\n", "{}") + get("/a") + post("Content-Length: 5\r\n", "hello") + next,
       {"200 POST /p 2", "200 GET /a 0", "200 POST /p 5", "200 GET /next 0"},
       {"200 POST /p 2", "200 GET /a 0", "200 POST /p 5", "200 GET /next 0"}},
      {"answers given at once, half-closed", get("/live") + get("/live") + get("/live"),
       {"200 alive", "200 alive", "200 alive"}, {"200 alive", "200 alive", "200 alive"}},
      {"half-closed in the body", post("Content-Length: 10\r\n", "hello"), {"200 POST /p 5 | close"},
       {"200 POST /p 5 | close"}},
      {"half-closed in the head", "POST /p HTTP/1.1\r\nHost: a\r\n", {}, {}},
  };
  for (Framing framing : {Framing::Lenient, Framing::Strict}) {
    Limits limits;
    limits.framing = framing;
    Served s(limits);
    const char* name = framing == Framing::Lenient ? "Lenient" : "Strict";
    for (const Case& c : cases)
      for (bool bytewise : {false, true})
        EXPECT_EQ(answers_to(s.port(), c.bytes, bytewise), framing == Framing::Lenient ? c.lenient : c.strict)
            << name << ", " << c.what << (bytewise ? ", byte by byte" : ", whole");
  }
}

TEST(HttpServer, AConnectionEndsOrPersistsAsItsClientAsks) {
  Served s;
  struct Case {
    std::string version;
    std::string headers;
    std::string answered;  // the answer's Connection header
    bool closed;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", "", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", "", false},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", "close", true},
      {"HTTP/1.1", "Connection: close, keep-alive\r\n", "close", true},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: Close\r\n", "close", true},
      {"HTTP/1.0", "", "close", true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", "keep-alive", false},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", "close", true},
  };
  // Answers of a handler and answers given at head time alike.
  for (const std::string target : {"/h", "/live"}) {
    for (const Case& c : cases) {
      const std::string request = "GET " + target + " " + c.version + "\r\nHost: a\r\n" + c.headers + "\r\n";
      Client client(s.port());
      client.send(request);
      std::optional<Reply> r = client.reply();
      ASSERT_TRUE(r) << request;
      EXPECT_EQ(r->connection, c.answered) << request;
      if (c.closed) {
        EXPECT_TRUE(client.closed()) << request;
        continue;
      }
      client.send(request);
      std::optional<Reply> again = client.reply();
      ASSERT_TRUE(again) << "the connection persists: " << request;
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST(HttpServer, AClientThatExpects100ContinueIsAskedForTheBodyToBeRead) {
  Served s;
  struct Case {
    std::string head;
    std::string body;    // sent after the first reply (or at once, with the head)
    bool body_with_head;
    std::vector<int> replies;  // the statuses of what comes back, in order
  };
  const std::string expect = "Expect: 100-continue\r\n";
  const std::vector<Case> cases = {
      {"POST /p HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 5\r\n\r\n", "hello", false, {100, 200}},
      {"POST /p HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", "hello", false, {100, 200}},
      // Sent already, or not to be read: the answer is the only reply.
      {"POST /p HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 5\r\n\r\n", "hello", true, {200}},
      {"POST /p HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 0\r\n\r\n", "", true, {200}},
      {"GET /g HTTP/1.1\r\nHost: a\r\n" + expect + "\r\n", "", true, {200}},
      {"POST /live HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 5\r\n\r\n", "", false, {200}},
      {"POST /p HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 1048577\r\n\r\n", "", false, {413}},
  };
  for (const Case& c : cases) {
    Client client(s.port());
    client.send(c.body_with_head ? c.head + c.body : c.head);
    std::vector<int> got;
    while (got.size() < c.replies.size()) {
      std::optional<Reply> r = client.reply();
      ASSERT_TRUE(r) << c.head << "after " << got.size() << " replies";
      got.push_back(r->status);
      if (r->status == 100 && !c.body_with_head) client.send(c.body);
    }
    EXPECT_EQ(got, c.replies) << c.head;
  }
}

TEST(HttpServer, AnswersLeftUntakenAreHeldWithinTheirBudget) {
  constexpr std::int64_t MiB = 1024 * 1024;
  constexpr std::int64_t answer = 4 * MiB;
  Limits limits;
  limits.max_answer_bytes_in_flight = 8 * MiB;
  limits.request_timeout = milliseconds(1'000);
  limits.write_timeout = milliseconds(3'000);
  Served s(limits);
  std::int64_t most = 0;
  auto held = [&] {
    const ServerCounts now = s.server().counts();
    most = std::max(most, now.answer_bytes_in_flight);
    return now;
  };
  // Clients that ask for a large answer and never read it, one after another.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 6; ++i) {
    const ServerCounts before = held();
    silent.push_back(std::make_unique<Client>(s.port(), 4096));
    silent.back()->send(get("/bytes/" + std::to_string(answer)));
    ASSERT_TRUE(eventually([&] {
      const ServerCounts now = held();
      return now.handlers == 0 && (now.answer_bytes_in_flight > before.answer_bytes_in_flight ||
                                   now.requests_waiting > before.requests_waiting);
    })) << "client " << i;
  }
  EXPECT_GE(held().requests_waiting, 1u) << "the budget is spent, and the rest wait";
  // Every answer was begun below the budget, so at most one answer beyond it.
  EXPECT_LE(most, limits.max_answer_bytes_in_flight + answer);
  // Answers given at head time still go out; a request that would need a
  // handler waits, and is refused when its deadline passes.
  Client live(s.port());
  live.send(get("/live"));
  std::optional<Reply> r = live.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alive");
  Client reader(s.port());
  reader.send(get("/small"));
  r = reader.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "too many answers in flight");
  // The silent clients are dropped at the write timeout, and what they held
  // is given back: others are served again.
  ASSERT_TRUE(eventually([&] { return held().answer_bytes_in_flight == 0; }));
  Client later(s.port());
  later.send(get("/small"));
  r = later.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /small 0");
  EXPECT_LE(most, limits.max_answer_bytes_in_flight + answer);
}

TEST(HttpServer, AnAnswerWithoutAHandlerNeedsNoFreeHandler) {
  Limits limits;
  limits.max_handlers = 1;
  Served s(limits);
  Client busy(s.port());
  busy.send(get("/block"));
  ASSERT_TRUE(eventually([&] { return s.server().counts().handlers == 1; }));
  Client queued(s.port());
  queued.send(get("/q"));
  Client live(s.port());
  live.send(get("/live"));
  std::optional<Reply> r = live.reply();
  ASSERT_TRUE(r) << "answered while the one worker is busy";
  EXPECT_EQ(r->body, "alive");
  EXPECT_FALSE(queued.reply(milliseconds(300))) << "waits for the worker";
  s.release();
  r = busy.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /block 0");
  r = queued.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /q 0");
}

TEST(HttpServer, ANewClientTakesThePlaceOfTheOneWhoseRequestIsOldest) {
  Limits limits;
  limits.max_connections = 8;
  Served s(limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Client>(s.port()));
    slow.back()->send("GET / HTTP/1.1\r\nX: ");
    ASSERT_TRUE(eventually([&] { return s.server().counts().connections == static_cast<std::size_t>(i + 1); }));
  }
  Client fresh(s.port());
  fresh.send(get("/n"));
  std::optional<Reply> answered = fresh.reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "GET /n 0");
  EXPECT_TRUE(slow.front()->closed()) << "the oldest partial request gave way";
  // When every connection has its request with a handler, a newcomer is refused.
  Limits one;
  one.max_connections = 1;
  Served t(one);
  Client holder(t.port());
  holder.send(get("/block"));
  ASSERT_TRUE(eventually([&] { return t.server().counts().handlers == 1; }));
  Client refused(t.port());
  std::optional<Reply> r = refused.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "too many connections");
}

TEST(HttpServer, ShutdownWaitsABoundedTimeForTheHandlersStillRunning) {
  Served s;
  Client c(s.port());
  c.send(get("/block"));
  ASSERT_TRUE(eventually([&] { return s.server().counts().handlers == 1; }));
  s.stop();
  EXPECT_FALSE(s.server().shutdown(milliseconds(200)));
  EXPECT_TRUE(c.closed()) << "connections close at once";
  s.release();
  EXPECT_TRUE(s.server().shutdown(milliseconds(10'000)));
}

}  // namespace
}  // namespace vorlan::httpd
