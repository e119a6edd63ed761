// Request heads as the server reads them: strictly, and the same whether the
// bytes come at once or one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlan/httpd/internal.hpp"

namespace vorlan::httpd {
namespace {

using namespace std::string_literals;

// Raw request heads go through parse(), which feeds them piecewise to one HeadParser and gathers
// the outcome in a Parsed; the HeadParser tests compare that with the answer expected. The status
// decides which other fields mean anything: a refusal code after Failed, a request after Done. The
// last test needs no parser, as it builds each Request by hand and asks it whether the connection
// should close.
struct Parsed {
  HeadParser::Status status = HeadParser::Status::NeedMore;
  std::optional<int> refused;  // the status a refused head is answered with
  Request request;
  std::size_t consumed = 0;
};

// Feeds `bytes` in pieces of `step` bytes, as a socket might deliver them.
Parsed parse(const std::string& bytes, std::size_t step, const Limits& limits = {}) {
  // The parser keeps its state between calls to advance(), so each parse() needs a fresh one.
  HeadParser parser(limits);
  Parsed p;
  std::string in;
  std::size_t pos = 0;
  // `step` must be at least 1, or the loop would never move on. It ends at the first verdict, so
  // later pieces are not even appended; empty input leaves NeedMore.
  for (std::size_t at = 0; at < bytes.size() && p.status == HeadParser::Status::NeedMore; at += step) {
    // append() stops at the end of `bytes`: 10 bytes in steps of 7 arrive as 7, then 3.
    in.append(bytes, at, step);
    p.status = parser.advance(in, pos);
  }
  if (p.status == HeadParser::Status::Failed) p.refused = head_error_answer(parser.error()).first;
  if (p.status == HeadParser::Status::Done) p.request = parser.request();
  p.consumed = pos;
  return p;
}

TEST(HeadParser, RefusesWhatIsNotStrictHttp11) {
  struct Case {
    std::string head;
    std::optional<int> refused;  // none: accepted
  };
  const std::string long_target = "/" + std::string(20000, 'a');
  // Heads with a NUL inside carry the s suffix, since a plain literal would be cut at the NUL. A
  // well-formed but unsupported version is answered 505, a malformed one 400.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.0\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\nHost: a\n\n", std::nullopt},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.2\r\n\r\n", 505},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 505},
      {"GET / HTTP/1.x\r\n\r\n", 400},
      {"GET / http/1.1\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      // Only spaces and tabs surround a value: any other control character
      // at its ends is part of it, and refused.
      {"GET / HTTP/1.1\r\nX:\rContent-Length: 44\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: \r7\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: \v7\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 7\f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\r\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: \f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\0\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nX:\t a \t\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: caf\xe9\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"GET " + long_target + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    // Steps of 7 split line ends and names at shifting places, which neither the whole head nor
    // single bytes do.
    for (std::size_t step : {c.head.size(), std::size_t{1}, std::size_t{7}}) {
      Parsed p = parse(c.head, step);
      EXPECT_EQ(p.refused, c.refused) << c.head.substr(0, 40) << " in steps of " << step;
      // `refused` is also empty while the parser still waits for more, so acceptance needs its own
      // check.
      if (!c.refused) EXPECT_EQ(p.status, HeadParser::Status::Done) << c.head.substr(0, 40);
    }
  }
}

TEST(HeadParser, AnOverlongLineIsRefusedBeforeItEnds) {
  // No line end ever comes: the limit alone must end the wait.
  EXPECT_EQ(parse("GET /" + std::string(17000, 'a'), 1024).refused, 414);
  // The request line has ended here, so the same excess counts against the headers: 431, not 414.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'), 1024).refused, 431);
  std::string many = "GET / HTTP/1.1\r\n";
  // 101 headers of at most 10 bytes each: their number is too large, not their size.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(parse(many + "\r\n", 64).refused, 431);
  std::string big = "GET / HTTP/1.1\r\n";
  // Nine lines of 8007 bytes, 72063 together: few, and each under half the length refused above,
  // so the sum is what is tested.
  for (int i = 0; i < 9; ++i) big += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  EXPECT_EQ(parse(big + "\r\n", 4096).refused, 431);
}

TEST(HeadParser, TheHeadAsSentAndNothingBeyondIt) {
  const std::string head = "POST /api/x?q=1 HTTP/1.0\r\nHost:  localhost:80 \r\nContent-Length: 2\r\nhost: b\r\n\r\n";
  // The head is 78 bytes long, so the sixteenth piece of 5 ends at 80 and brings the body's two
  // bytes along; `consumed` must still be 78.
  Parsed p = parse(head + "{}GET / HTTP/1.1\r\n\r\n", 5);
  ASSERT_EQ(p.status, HeadParser::Status::Done);
  EXPECT_EQ(p.consumed, head.size()) << "the body and the next request are left where they are";
  EXPECT_EQ(p.request.method, "POST");
  EXPECT_EQ(p.request.target, "/api/x?q=1");
  EXPECT_EQ(p.request.minor_version, 0);
  // Lookup ignores case, gives the first of several values, and the blanks around it are gone.
  EXPECT_EQ(p.request.header("HOST"), "localhost:80");
  EXPECT_EQ(p.request.header_values("Host"), (std::vector<std::string>{"localhost:80", "b"}));
  EXPECT_EQ(p.request.header("Origin"), std::nullopt);
}

TEST(Request, WantsCloseReadsEveryTokenOfEveryConnectionHeader) {
  struct Case {
    int minor_version;
    std::vector<std::string> connection;  // the values of its Connection headers
    bool close;
  };
  // HTTP/1.1 persists unless a close token appears; HTTP/1.0 closes unless keep-alive appears
  // without close. Tokens must match whole, so "closed" and "x-close" do not count.
  const std::vector<Case> cases = {
      {1, {}, false},
      {1, {"close"}, true},
      {1, {"Close"}, true},
      {1, {"keep-alive, close"}, true},
      {1, {"close, keep-alive"}, true},
      {1, {"keep-alive,close"}, true},
      {1, {"keep-alive", "close"}, true},
      {1, {"Upgrade ,\tCLOSE"}, true},
      {1, {"keep-alive"}, false},
      {1, {"closed, x-close, close-it"}, false},
      {0, {}, true},
      {0, {"Keep-Alive"}, false},
      {0, {"upgrade, keep-alive"}, false},
      {0, {"keep-alive, close"}, true},
      {0, {"keep-alive", "close"}, true},
      {0, {"upgrade"}, true},
  };
  for (const Case& c : cases) {
    Request req;
    req.minor_version = c.minor_version;
    req.headers.emplace_back("Host", "a");
    // Each value becomes a header of its own, so {"keep-alive", "close"} tests two headers where
    // {"keep-alive, close"} tests one list.
    for (const std::string& v : c.connection) req.headers.emplace_back("Connection", v);
    std::string shown = "HTTP/1." + std::to_string(c.minor_version);
    for (const std::string& v : c.connection) shown += " [" + v + "]";
    EXPECT_EQ(req.wants_close(), c.close) << shown;
  }
}

}  // namespace
}  // namespace vorlan::httpd
