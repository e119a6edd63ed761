// The Zoekt client against the real stand-in programs: repositories indexed
// by zoekt-git-index, queries answered by zoekt-webserver on a free loopback
// port, both from <build>/bin on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "support/support.hpp"
#include "support/zoekt_webserver.hpp"
#include "vorlan/common/base64.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/search/search.hpp"

namespace fs = std::filesystem;

namespace {

using namespace vorlan;
using namespace vorlan::search;
using vorlan::testing::GitRepo;
using vorlan::testing::run_cmd;
using vorlan::testing::WebServer;

// One HTTP exchange written by hand, for what the client never sends.
std::string raw_http(int port, const std::string& request) {
  // A failed connect leaves the answer empty, which the callers' checks on the status line then
  // report.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // send may take only part of a large request, so the loop goes on from the first byte not yet
    // sent. An error ends the sending but not the exchange: a server that refuses a body early may
    // already have written its answer, and that is still read below.
    for (std::size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL makes a connection closed by the peer an error return here; the default
      // SIGPIPE would end the whole test program.
      ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The answer is read until the server closes the connection, not by its Content-Length.
    // Requests passed in must therefore use HTTP/1.0 or carry "Connection: close", or this read
    // waits on a connection that is kept open.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  return out;
}

// Indexes one repository into index_dir, which may already hold the shards of others. The check is
// an EXPECT because the fatal ASSERT forms only work in functions that return void; a failed run
// is reported with the indexer's output and the test goes on.
std::string index_repo(const fs::path& repo, const fs::path& index_dir) {
  auto r = run_cmd({"zoekt-git-index", "-index", index_dir.string(), "-incremental=false", "-submodules=false",
                    repo.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Reduces an answer to "path:line" entries, such as "src/main.go:5". Order, repository and line
// text are dropped and two hits on one line become one entry, so tests that care about those look
// at the hits themselves.
std::set<std::string> places(const ZoektAnswer& a) {
  std::set<std::string> out;
  for (const ZoektHit& h : a.hits) out.insert(h.path + ":" + std::to_string(h.line_number));
  return out;
}

// The repository, its index and the server are built once and shared by every test of this suite.
// The tests must leave all three as they found them, since a later one relies on the same files
// and on a service that still answers. Tests that change shards or stop the server use
// ZoektServiceLifecycle and build their own.
class ZoektService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new GitRepo;
    // Sets the name that hits carry and r: matches; it must be in place before the indexer runs.
    repo_->git({"config", "zoekt.name", "app"});
    repo_->write("src/parser.py",
                 "def parse_config(path):\n    return Config(path)\n\nclass Config:\n"
                 "    \"\"\"Holds the PARSED settings.\"\"\"\n    pass\n");
    repo_->write("src/main.go",
                 "package main\n\nfunc main() {\n\tcfg := parseConfig(\"app.toml\")\n"
                 "\tfmt.Println(\"hello world\", cfg)\n}\n");
    repo_->write("docs/notes.md", "Notes about parse_config and the hello world example.\nNothing else here.\n");
    repo_->write("test/parser_test.py", "from parser import parse_config\nassert parse_config('x')\n");
    // The byte E9 followed by a space is not valid UTF-8, which the decoding test below relies on.
    repo_->write("latin1.txt", std::string("caf\xe9 hello\n"));
    // The length is given because the text holds a NUL: 5 + 1 + 5 = 11 bytes. Built from the
    // literal alone, the string would end after "hello".
    repo_->write("image.bin", std::string("hello\0world", 11));
    // 2,097,153 bytes, one more than 2 MiB, so that the file falls just outside what is indexed.
    repo_->write("big.txt", std::string(2 * 1024 * 1024 + 1, 'q'));
    repo_->commit_all();
    dir_ = new TempDir("vorlan-zoekt-service-");
    index_repo(repo_->path(), dir_->path());
    server_ = new WebServer(dir_->path());
  }
  // Taken down in the reverse order of building, so the server is gone before the directory it
  // reads from.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete repo_;
  }
  static ZoektAnswer ask(const std::string& q, ZoektSearchOptions o = {}) {
    return search_zoekt(server_->base_url(), q, o);
  }

  static GitRepo* repo_;
  static TempDir* dir_;
  static WebServer* server_;
};
GitRepo* ZoektService::repo_ = nullptr;
TempDir* ZoektService::dir_ = nullptr;
WebServer* ZoektService::server_ = nullptr;

TEST_F(ZoektService, AnswersTheQueryForms) {
  // The expected places are complete: a hit too many fails a row just as a missing one does.
  struct Case {
    std::string query;
    std::set<std::string> hits;
  };
  // The rows hang on the exact lines written in SetUpTestSuite, so a new fixture line with a
  // common word such as "hello" changes several of them. "Config" has a capital and so misses
  // parse_config, while "case:no Config" finds it. Unquoted "hello world" needs both words in one
  // file, which is why latin1.txt, with only "hello", is absent.
  std::vector<Case> cases = {
      {"parse_config",
       {"src/parser.py:1", "docs/notes.md:1", "test/parser_test.py:1", "test/parser_test.py:2"}},
      {"Config", {"src/parser.py:2", "src/parser.py:4", "src/main.go:4"}},
      {"case:no Config",
       {"src/parser.py:1", "src/parser.py:2", "src/parser.py:4", "src/main.go:4", "docs/notes.md:1",
        "test/parser_test.py:1", "test/parser_test.py:2"}},
      {"parsed", {"src/parser.py:5"}},
      {"case:yes parsed", {}},
      {"\"hello world\"", {"src/main.go:5", "docs/notes.md:1"}},
      {"hello world", {"src/main.go:5", "docs/notes.md:1"}},
      {"hello -f:md", {"src/main.go:5", "latin1.txt:1"}},
      {"f:test parse_config", {"test/parser_test.py:1", "test/parser_test.py:2"}},
      {"lang:go config", {"src/main.go:4"}},
      {"lang:python class", {"src/parser.py:4"}},
      {"(hello or pass) -lang:markdown", {"src/main.go:5", "src/parser.py:6", "latin1.txt:1"}},
      {"r:app Println", {"src/main.go:5"}},
      {"r:other Println", {}},
      {"parse.*Config", {"src/main.go:4"}},
      {"^class", {"src/parser.py:4"}},
      {"regex:fmt\\.Print", {"src/main.go:5"}},
      {"(payment or parsed or hello)",
       {"src/parser.py:5", "src/main.go:5", "docs/notes.md:1", "latin1.txt:1"}},
      {"qqqq", {}},   // in a file over 2 MB: not indexed
      {"world", {"src/main.go:5", "docs/notes.md:1"}},  // not from the binary file
  };
  for (const auto& c : cases) {
    ZoektAnswer a = ask(c.query);
    EXPECT_EQ(places(a), c.hits) << c.query;
    // The total counts lines, not occurrences: the line in src/main.go that holds both "hello" and
    // "world" adds one for the unquoted query.
    EXPECT_EQ(a.total_matches, static_cast<std::int64_t>(c.hits.size())) << c.query;
  }
}

TEST_F(ZoektService, HitsCarryRepositoryPathAndDecodedLine) {
  ZoektAnswer a = ask("r:app Println");
  // Fatal, because the next line reads the first hit and there must be one.
  ASSERT_EQ(a.hits.size(), 1u);
  // The leading tab of the source line is kept and its line end is not part of the text.
  EXPECT_EQ(a.hits[0], (ZoektHit{"app", "src/main.go", 5, "\tfmt.Println(\"hello world\", cfg)"}));
  // Bytes that are not UTF-8 arrive replaced, never as invalid text.
  a = ask("f:latin1 hello");
  ASSERT_EQ(a.hits.size(), 1u);
  // The single byte E9 has become U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(a.hits[0].line_text, "caf\xEF\xBF\xBD hello");
}

TEST_F(ZoektService, BoundedAnswersReportTheTotal) {
  ZoektSearchOptions o;
  // The four matches lie in three files. With one file allowed, the hits come from a single file,
  // but which one is left open; the total still counts all four.
  o.max_files = 1;
  ZoektAnswer a = ask("parse_config", o);
  std::set<std::string> files;
  for (const ZoektHit& h : a.hits) files.insert(h.path);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(a.total_matches, 4);
  // Resets max_files, so that the line limit is tested alone.
  o = {};
  o.max_lines = 2;
  a = ask("parse_config", o);
  EXPECT_EQ(a.hits.size(), 2u);
  EXPECT_EQ(a.total_matches, 4);
  // Zero lines is an error of the caller, not a request for an empty answer.
  o.max_lines = 0;
  EXPECT_THROW(ask("x", o), InvalidArgumentError);
}

TEST_F(ZoektService, RefusedQueriesCarryTheServiceMessage) {
  // One query for each kind of mistake: a broken pattern, an open quote, a bad field value and a
  // missing operand.
  for (std::string q : {"foo(", "\"open", "case:maybe x", "a or"}) {
    try {
      ask(q);
      ADD_FAILURE() << q << " was answered";
    } catch (const ZoektQueryError& e) {
      // The prefix shows that the text came from the service's refusal, passed on by the client.
      EXPECT_TRUE(starts_with(e.what(), "query: ")) << e.what();
    }
  }
  // Text that is not UTF-8 has its own error type, apart from a query the service refuses.
  EXPECT_THROW(ask(std::string("bad \xff utf-8")), UnicodeDecodeError);
}

TEST_F(ZoektService, DeepNestingIsRefusedAndTheServiceKeepsServing) {
  const std::set<std::string> hello = {"src/main.go:5", "docs/notes.md:1", "latin1.txt:1"};
  // Wraps "hello" in depth copies of open and close: nested(2, "(", ")") gives ((hello)), and
  // nested(2, "-", "") gives --hello.
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string q;
    for (int i = 0; i < depth; ++i) q += open;
    q += "hello";
    for (int i = 0; i < depth; ++i) q += close;
    return q;
  };
  // Groups and negations count alike, so 2,000 times "-(" is 4,000 levels. The last query, with
  // 101 groups, is the smallest that must be refused.
  for (const std::string& q : {nested(1000, "(", ")"), nested(3000, "(", ")"), nested(5000, "-", ""),
                               nested(2000, "-(", ")"), nested(101, "(", ")")}) {
    try {
      ask(q);
      ADD_FAILURE() << "a query nested " << q.size() << " characters deep was answered";
    } catch (const ZoektQueryError& e) {
      // The whole message is compared, so the limit it names must change together with the depths
      // used here.
      EXPECT_EQ(std::string(e.what()), "query: the query nests groups and negations deeper than 100 levels");
    }
    // Asked after each refusal, so that a service brought down by a deep query is caught at the
    // query that did it.
    EXPECT_EQ(places(ask("hello")), hello) << "the service still answers";
  }
  // Exactly 100 levels are still accepted.
  EXPECT_EQ(places(ask(nested(100, "(", ")"))), hello);
  // Each "-(-" adds three levels, and 33 of them make 99. They hold 66 negations, which cancel in
  // pairs, so the answer must equal that of plain "hello".
  EXPECT_EQ(places(ask(nested(33, "-(-", ")"))), hello) << "99 levels, an even number of negations";
}

// A search request with the query `q` and a wall budget of one second, as
// the service answers it: the status line and the body.
std::pair<std::string, Json> post_query(int port, const std::string& q) {
  // The query is pasted into the JSON as it is, so it must not hold quotes or backslashes. The
  // budget is in nanoseconds.
  std::string body = R"({"Q": ")" + q + R"(", "Opts": {"MaxWallTime": 1000000000}})";
  // HTTP/1.0 needs no Host header and lets the server close after answering, which is what ends
  // the read in raw_http.
  std::string r = raw_http(port, "POST /api/search HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  // The body starts after the blank line. On an empty reply the min keeps substr within the
  // string, and parse, told not to throw, returns a value that is not an object; callers check for
  // that.
  return {r.substr(0, r.find("\r\n")), Json::parse(r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4)), nullptr, false)};
}

// Terms "x" and "q" in turn, `n` of them.
std::string many_terms(std::size_t n) {
  // Every term takes two bytes with its space, so 8,192 terms are 16,384 bytes, exactly the limit.
  // Three terms give "x q x ".
  std::string q;
  for (std::size_t i = 0; i < n; ++i) q += i % 2 ? "q " : "x ";
  return q;
}

TEST_F(ZoektService, AQueryOfVeryManyTermsAnswersWithinItsWallTime) {
  // 8,192 terms, as many as the longest query accepted holds, with a budget
  // of one second: the service's own account of the search stays near it,
  // and it answers with what it found.
  const auto [status, answer] = post_query(server_->port(), many_terms(8192));
  ASSERT_EQ(status, "HTTP/1.1 200 OK");
  // Fatal, because the checks below read fields out of the object.
  ASSERT_TRUE(answer.is_object());
  // Three seconds against a budget of one leaves room for a slow machine, yet still fails a search
  // that ignores its budget for long.
  EXPECT_LT(answer["Result"]["Duration"].get<std::int64_t>(), 3'000'000'000) << answer["Result"].dump();
  // No indexed file holds a "q": the only one written is big.txt, which is too large to index. The
  // query needs both letters, so nothing can match.
  EXPECT_EQ(answer["Result"]["FileCount"], 0);
  EXPECT_EQ(places(ask("parse.*Config")), std::set<std::string>{"src/main.go:4"}) << "the service still answers";
}

// Clients that send their requests slowly hold nothing a search or the
// liveness answer needs: with more of them than there are search slots, each
// half through its body, GET / and a search are answered while they wait.
TEST_F(ZoektService, SlowClientsKeepNoOneWaiting) {
  std::vector<int> slow;
  // hardware_concurrency may return 0 when the count is unknown, and the floor of 8 covers that.
  // Four clients more than this are opened below: 12 on a machine with 4 threads, 20 on one with
  // 16.
  const std::size_t slots = std::max(8u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < slots + 4; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The header promises 100 bytes and only the six of {"Q": and a space follow, so the server
    // has to wait for 94 more.
    const std::string head = "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"Q\": ";
    ASSERT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The socket stays open until the end of the test; closing it here would end the wait it is
    // meant to cause.
    slow.push_back(s);
  }
  std::string live = raw_http(server_->port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts_with(live, "HTTP/1.1 200")) << live;
  EXPECT_EQ(places(ask("parse.*Config")), std::set<std::string>{"src/main.go:4"});
  // Those answers came while every slow client still waited for its own.
  for (int s : slow) {
    char c;
    // Without blocking, recv gives -1 while the connection is open and silent. It would give 1 if
    // an answer had arrived and 0 if the server had closed, so this one check rules out both.
    EXPECT_EQ(::recv(s, &c, 1, MSG_DONTWAIT), -1) << "a slow client was answered or dropped first";
    ::close(s);
  }
}

TEST_F(ZoektService, AQueryLongerThanTheLimitIsRefusedWithItsLength) {
  // 450,000 terms, about as many as a request may carry, and a query one
  // byte past the limit.
  for (const std::string& q : {many_terms(450'000), many_terms(8192) + "x"}) {
    // The first query is 900,000 bytes, small enough to pass as a request body and be refused as a
    // query with 400, not with the 413 that a 2 MiB body gets. The second is 16,384 + 1 bytes.
    const auto [status, answer] = post_query(server_->port(), q);
    EXPECT_EQ(status, "HTTP/1.1 400 Bad Request") << q.size();
    EXPECT_EQ(answer, Json({{"Error", "query: the query is " + std::to_string(q.size()) +
                                          " bytes long; at most 16384 are accepted"}}));
  }
  try {
    // The same refusal through the client, which must hand on the message unchanged.
    ask(many_terms(8192) + "x");
    ADD_FAILURE() << "answered";
  } catch (const ZoektQueryError& e) {
    EXPECT_EQ(std::string(e.what()), "query: the query is 16385 bytes long; at most 16384 are accepted");
  }
  EXPECT_EQ(places(ask("parse.*Config")), std::set<std::string>{"src/main.go:4"}) << "the service still answers";
}

TEST_F(ZoektService, LivenessAndRequestGuards) {
  std::string r = raw_http(server_->port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts_with(r, "HTTP/1.1 200")) << r;
  // 2u << 20 is 2,097,152 bytes.
  std::string big(2u << 20, 'x');
  r = raw_http(server_->port(), "POST /api/search HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_TRUE(starts_with(r, "HTTP/1.1 413")) << r.substr(0, 100);
  // Valid JSON of seven bytes, but an array and not an object, so it must be refused as a bad
  // request with a JSON error.
  r = raw_http(server_->port(), "POST /api/search HTTP/1.0\r\nContent-Length: 7\r\n\r\n[1,2,3]");
  EXPECT_TRUE(starts_with(r, "HTTP/1.1 400")) << r;
  EXPECT_NE(r.find("{\"Error\":"), std::string::npos) << r;
}

// A web page may send a search without asking first (a text/plain POST);
// one whose name its owner rebinds to 127.0.0.1 would reach the service by
// that name, and read the index. Only requests that name the loopback, and
// come from no other origin, are answered.
TEST_F(ZoektService, OnlyRequestsThatNameTheLoopbackAreAnswered) {
  const std::string port = std::to_string(server_->port());
  const std::string body = R"({"Q": "hello"})";
  struct Case {
    // The headers go in as raw text, so one row can hold several, joined by a line break.
    std::string version, headers, status;
  };
  const std::vector<Case> cases = {
      {"1.1", "Host: 127.0.0.1:" + port, "200"},
      {"1.1", "Host: localhost", "200"},
      {"1.1", "Host: LocalHost:" + port, "200"},
      {"1.1", "Host: [::1]:" + port, "200"},
      {"1.1", "Host: 127.1.2.3", "200"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://localhost:8080", "200"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: https://[::1]", "200"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + port, "200"},
      {"1.1", "Host: ", "200"},  // names no host: no browser sends it
      {"1.0", "", "200"},        // neither
      {"1.1", "Host: evil.example", "403"},
      {"1.1", "Host: evil.example:" + port, "403"},
      {"1.1", "Host: 127.0.0.1.evil.example", "403"},
      {"1.1", "Host: localhost.evil.example:" + port, "403"},
      {"1.1", "Host: 128.0.0.1", "403"},
      {"1.1", "Host: 127.0.0.256", "403"},
      {"1.1", "Host: 127.0.0", "403"},
      {"1.1", "Host: ::1", "403"},
      {"1.1", "Host: [::1]x", "403"},
      {"1.1", "Host: localhost:http", "403"},
      {"1.0", "Host: evil.example", "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://evil.example", "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1.evil.example:" + port, "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: null", "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: file://", "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://localhost/path", "403"},
      {"1.1", "Host: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: http://evil.example", "403"},
      {"1.1", "", "400"},
      {"1.1", "Host: 127.0.0.1\r\nHost: 127.0.0.1", "400"},
  };
  for (const Case& c : cases) {
    // Each row is sent as a search and as the liveness GET, because the guard covers both. The
    // line break after the headers is left out when there are none, since an empty line there
    // would end the header block early.
    for (const std::string& request :
         {"POST /api/search HTTP/" + c.version + "\r\n" + c.headers + (c.headers.empty() ? "" : "\r\n") +
              "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body,
          "GET / HTTP/" + c.version + "\r\n" + c.headers + (c.headers.empty() ? "" : "\r\n") +
              "Connection: close\r\n\r\n"}) {
      const std::string r = raw_http(server_->port(), request);
      // The first 12 characters are the protocol, a space and the code, as in "HTTP/1.1 200".
      EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << request;
      if (c.status == "200") continue;
      // "hello" is the text searched for, so finding it in a refusal would mean that the answer
      // repeats the query or a matched line.
      EXPECT_EQ(r.find("hello"), std::string::npos) << r;
      EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
      // Starting the comparison at the blank line proves that the sentence is the entire body,
      // with nothing before or after it.
      EXPECT_TRUE(ends_with(r, "\r\n\r\n" + c.status + " Bad Request: missing required Host header\n") ||
                  ends_with(r, "\r\n\r\n" + c.status + " Bad Request: too many Host headers\n") ||
                  ends_with(r, "\r\n\r\n" + c.status + " forbidden: the Host is not a loopback name\n") ||
                  ends_with(r, "\r\n\r\n" + c.status + " forbidden: the Origin is not a loopback origin\n"))
          << r;
    }
  }
  // The client of this system, and one that names the service localhost.
  EXPECT_EQ(places(ask("hello world")), (std::set<std::string>{"src/main.go:5", "docs/notes.md:1"}));
  EXPECT_EQ(places(search_zoekt("http://localhost:" + port, "hello world")),
            (std::set<std::string>{"src/main.go:5", "docs/notes.md:1"}));
}

// The service says it listens before its accept loop runs; a SIGTERM in that
// gap once found nothing to stop and left the service running forever.
TEST(ZoektServiceLifecycle, StopRightAfterStartEndsTheService) {
  TempDir dir("vorlan-zoekt-stop-");
  // Whether the signal falls into the gap is a matter of timing, so one round proves little; each
  // of the 40 starts a new server.
  for (int round = 0; round < 40; ++round) {
    WebServer server(dir.path());
    EXPECT_TRUE(server.stop_within(std::chrono::seconds(20))) << "still running after SIGTERM, round " << round;
  }
}

TEST(ZoektServiceLifecycle, ReplacedShardsAreSeenAndForeignOnesSkipped) {
  GitRepo repo;
  repo.git({"config", "zoekt.name", "web"});
  repo.write("a.txt", "first version\n");
  repo.commit_all();
  TempDir dir("vorlan-zoekt-replace-");
  index_repo(repo.path(), dir.path());
  // Has the file name of a shard but not its content. It is there before the server starts, so
  // that loading has to cope with it.
  vorlan::testing::put_file(dir.path() / "junk_v16.00000.zoekt", "not a shard");
  WebServer server(dir.path());
  EXPECT_EQ(places(search_zoekt(server.base_url(), "version")), std::set<std::string>{"a.txt:1"});
  // The skipped file must be named on stderr, or nobody would learn why its content is missing.
  EXPECT_NE(server.stderr_text().find("skipping " + (dir.path() / "junk_v16.00000.zoekt").string()),
            std::string::npos)
      << server.stderr_text();

  repo.write("a.txt", "second edition\n\nversion two\n");
  repo.commit_all();
  index_repo(repo.path(), dir.path());
  EXPECT_EQ(places(search_zoekt(server.base_url(), "version")), std::set<std::string>{"a.txt:3"});
  // The old text must be gone too, not answered next to the new.
  EXPECT_TRUE(search_zoekt(server.base_url(), "first").hits.empty());

  // A second repository's shard appears beside it; r: keeps them apart.
  GitRepo other;
  other.git({"config", "zoekt.name", "webtools"});
  other.write("b.txt", "version three\n");
  other.commit_all();
  index_repo(other.path(), dir.path());
  EXPECT_EQ(search_zoekt(server.base_url(), "version").hits.size(), 2u);
  EXPECT_EQ(places(search_zoekt(server.base_url(), "r:webtools version")), std::set<std::string>{"b.txt:1"});
  // r: is a pattern: "web" also names webtools, as in Zoekt.
  EXPECT_EQ(search_zoekt(server.base_url(), "r:web version").hits.size(), 2u);

  // The shard's file name starts with the repository name set above. Removing it under the running
  // server must take its matches away, which leaves the one from a.txt.
  fs::remove(dir.path() / "webtools_v16.00000.zoekt");
  EXPECT_EQ(search_zoekt(server.base_url(), "version").hits.size(), 1u);
}

// Files of one line of almost 2 MB (the largest indexed), matched: each line
// is answered cut to 64 KiB around its match, and the stats say so. Whole,
// the answer held every line in base64 (three files: 8 MB; fifty: 133 MB).
TEST(ZoektServiceLifecycle, LongLinesAreAnsweredCut) {
  GitRepo repo;
  repo.git({"config", "zoekt.name", "bundles"});
  // Each line is 1,500,000 + 6 + 499,994 = 2,000,000 bytes, just under the 2,097,152 that are
  // still indexed. The match lies far from both ends, so keeping only the start or the end of the
  // line would lose it.
  for (int i = 0; i < 3; ++i)
    repo.write("dist/bundle" + std::to_string(i) + ".min.js",
               std::string(1'500'000, 'a') + "needle" + std::string(499'994, 'z'));
  // A short line in the same answer, which must come through along with the cut ones.
  repo.write("src/app.js", "const needle = 1;\n");
  repo.commit_all();
  TempDir dir("vorlan-zoekt-long-");
  index_repo(repo.path(), dir.path());
  WebServer server(dir.path());
  const std::string body = R"({"Q": "needle", "Opts": {"MaxDocDisplayCount": 50}})";
  const std::string r = raw_http(server.port(), "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(starts_with(r, "HTTP/1.1 200")) << r.substr(0, 200);
  // 64 KiB become 87,384 characters in base64, so three cut lines take about 262,000 and the rest
  // of the answer fits under the bound. A single whole line would take over 2.6 million.
  EXPECT_LT(r.size(), 400'000u);
  const Json answer = Json::parse(r.substr(r.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(answer.is_object());
  const Json& result = answer["Result"];
  EXPECT_EQ(result["FlushReason"], "line_cut");
  EXPECT_EQ(result["FileCount"], 4);
  ASSERT_EQ(result["Files"].size(), 4u);
  for (const Json& file : result["Files"]) {
    const Json& lm = file["LineMatches"][0];
    const std::optional<std::string> line = base64_decode(lm["Line"].get<std::string>());
    ASSERT_TRUE(line);
    // LineStart and LineEnd must describe the piece that was sent, not the whole line in the file.
    EXPECT_EQ(static_cast<std::int64_t>(line->size()), lm["LineEnd"].get<std::int64_t>() - lm["LineStart"].get<std::int64_t>());
    EXPECT_LE(line->size(), 65536u);
    const Json& fragment = lm["LineFragments"][0];
    // The offset has to count from the start of the cut piece; one counted from the start of the
    // full line would point far past its end.
    EXPECT_EQ(line->substr(fragment["LineOffset"].get<std::size_t>(), 6), "needle") << file["FileName"];
  }
  // The system's own client reads the cut lines as any others.
  const ZoektAnswer a = search_zoekt(server.base_url(), "needle");
  EXPECT_EQ(a.hits.size(), 4u);
}

TEST(ZoektRepositoryQuery, TheTermIsAnchoredAndEscapedAndScopesEveryAlternative) {
  // Each row is the repository name, the user's query and the text expected. A space in a name is
  // written \x{20}, since a bare one would end the r: field. A query with "or" outside quotes gets
  // parentheses, because the r: term would otherwise bind only to the first alternative. "color
  // orange -for" holds the letters but not the word and stays as it is. "a) or (b" is not wrapped
  // either: parentheses around it would make the valid (a) or (b) out of an unbalanced query.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"app", "needle", "r:^app$ needle"},
      {"my.app", "needle", "r:^my\\.app$ needle"},
      {"ky-1k", "f:x case:yes Needle", "r:^ky-1k$ f:x case:yes Needle"},
      {"a+b(c)[d]{e}|f*g?h^i$j\\k", "x", "r:^a\\+b\\(c\\)\\[d\\]\\{e\\}\\|f\\*g\\?h\\^i\\$j\\\\k$ x"},
      {"a b\"c\td", "x", "r:^a\\x{20}b\\\"c\\x{09}d$ x"},
      {"app", "", "r:^app$ "},
      {"app", "needle or haystack", "r:^app$ (needle or haystack)"},
      {"app", "(a or b)", "r:^app$ ((a or b))"},
      {"app", "x or(y)", "r:^app$ (x or(y))"},
      {"app", "color orange -for", "r:^app$ color orange -for"},
      {"app", "a) or (b", "r:^app$ a) or (b"},
      {"app", "\"(\" or x", "r:^app$ (\"(\" or x)"},
  };
  for (const auto& [repo, query, text] : cases) EXPECT_EQ(repository_query(repo, query), text) << repo << " / " << query;
}

TEST(ZoektRepositoryQuery, NamesOneRepositoryAndNoOtherWhoseNameHoldsIt) {
  TempDir dir("vorlan-zoekt-scope-");
  std::vector<std::unique_ptr<GitRepo>> repos;
  // Each name tests one way to match too much: app2 and web-app contain app, so they need the
  // anchors, and myxapp would match my.app if the dot were not escaped.
  const std::vector<std::string> names = {"app", "app2", "my.app", "myxapp", "web-app"};
  for (const std::string& name : names) {
    auto& repo = repos.emplace_back(std::make_unique<GitRepo>());
    repo->git({"config", "zoekt.name", name});
    // The two words stand on separate lines, so "needle" gives one match and "needle or haystack"
    // two.
    repo->write("lib.txt", "needle of " + name + "\nhaystack\n");
    repo->commit_all();
    index_repo(repo->path(), dir.path());
  }
  WebServer server(dir.path());
  EXPECT_EQ(search_zoekt(server.base_url(), "r:app needle").total_matches, 5) << "a bare name is a pattern";
  for (const std::string& name : names) {
    // The second query fails if the repository term does not cover both alternatives, as haystack
    // would then also match in the other four repositories.
    for (const auto& [query, lines] : std::vector<std::pair<std::string, int>>{{"needle", 1}, {"needle or haystack", 2}}) {
      const ZoektAnswer a = search_zoekt(server.base_url(), repository_query(name, query));
      EXPECT_EQ(a.total_matches, lines) << name << " / " << query;
      EXPECT_FALSE(a.total_is_lower_bound) << "the shards of other repositories are not skipped ones";
      ASSERT_EQ(a.hits.size(), static_cast<std::size_t>(lines)) << name << " / " << query;
      for (const ZoektHit& h : a.hits) EXPECT_EQ(h.repo, name) << query;
    }
  }
}

// The client asks the service to stop counting at 1,000 matches in a shard;
// a count that stopped there is a lower bound, and the answer says so.
TEST(ZoektMatchLimits, ACountThatStoppedAtALimitIsALowerBound) {
  TempDir dir("vorlan-zoekt-limits-");
  GitRepo repo;
  repo.git({"config", "zoekt.name", "app"});
  // 50 matching lines in each of 30 files: the limit of 1,000 is reached after 20 files, whichever
  // come first.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "Assert.Equal(" + std::to_string(i) + ");\n";
  for (int f = 0; f < 30; ++f) repo.write("tests/t" + std::to_string(f) + ".cs", fifty);
  std::string solo;
  // 1,200 matches in one file, so here the count has to stop inside a file and not between two.
  for (int i = 0; i < 1200; ++i) solo += "solo\n";
  repo.write("solo.txt", solo);
  repo.write("rare.txt", "rarity\nrarity\nrarity\n");
  repo.commit_all();
  index_repo(repo.path(), dir.path());
  WebServer server(dir.path());
  struct Case {
    std::string query;
    std::int64_t total;
    // False only for "rarity", whose three matches stay far below the limit.
    bool lower_bound;
  };
  // 1,500 lines in 30 files; 1,200 in one file; 3.
  for (const Case& c : {Case{"Assert", 1000, true}, Case{"solo", 1000, true}, Case{"rarity", 3, false}}) {
    const ZoektAnswer a = search_zoekt(server.base_url(), c.query);
    EXPECT_EQ(a.total_matches, c.total) << c.query;
    EXPECT_EQ(a.total_is_lower_bound, c.lower_bound) << c.query;
  }
}

TEST(ZoektServiceLifecycle, UnavailableServices) {
  TempDir dir("vorlan-zoekt-down-");
  std::string url;
  {
    WebServer server(dir.path());
    // Copied out because the address is still needed after the server has stopped.
    url = server.base_url();
    EXPECT_TRUE(search_zoekt(url, "anything").hits.empty());  // an empty directory answers nothing
    server.stop();
    EXPECT_THROW(search_zoekt(url, "anything"), ZoektUnavailableError);
  }
  // Started without -rpc the JSON API is not served, as with Zoekt.
  {
    // The empty list takes the place of the helper's default arguments, and with them goes -rpc.
    WebServer server(dir.path(), {});
    EXPECT_THROW(search_zoekt(server.base_url(), "anything"), ZoektUnavailableError);
  }
  // A port with no listener, a scheme other than HTTP and text that is no URL all give the same
  // error type, so callers need only one handler for a service that cannot be reached.
  EXPECT_THROW(search_zoekt("http://127.0.0.1:1", "x"), ZoektUnavailableError);
  EXPECT_THROW(search_zoekt("file:///etc/passwd", "x"), ZoektUnavailableError);
  EXPECT_THROW(search_zoekt("not a url", "x"), ZoektUnavailableError);
}

TEST(ZoektServiceLifecycle, AServiceThatNeverAnswersTimesOut) {
  // A listening socket that nobody accepts from: the connection is made and
  // the request sent, but no answer ever comes.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one at bind; getsockname below reads it back for
  // the URL.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket on its own, up to the backlog, so the
  // client connects although accept is never called.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ZoektSearchOptions o;
  // Short, so that the test ends quickly.
  o.timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  try {
    search_zoekt(url, "x", o);
    ADD_FAILURE() << "answered";
  } catch (const ZoektUnavailableError& e) {
    // The message must name the service that did not answer.
    EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
  }
  // Far above the 300 ms asked for, to allow for a loaded machine, but low enough to show that the
  // timeout was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::close(s);
}

TEST(ZoektServiceLifecycle, ListensOnLoopbackOnly) {
  TempDir dir("vorlan-zoekt-bind-");
  // All interfaces, an empty host that means the same, a private network address and a host name.
  // The program must exit by itself with status 2, as run_cmd waits for it to end.
  for (std::string addr : {"0.0.0.0:0", ":0", "192.168.1.1:0", "example.com:80"}) {
    auto r = run_cmd({"zoekt-webserver", "-index", dir.path().string(), "-listen", addr, "-rpc"});
    EXPECT_EQ(r.status, 2) << addr << ": " << r.out;
    EXPECT_NE(r.out.find("only loopback addresses"), std::string::npos) << r.out;
  }
  // An unknown flag ends with the same status and must not be ignored.
  auto r = run_cmd({"zoekt-webserver", "-index", dir.path().string(), "-bogus"});
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST(ZoektAnswerParsing, ReadsZoektResultsAndRefusesOthers) {
  // The first file mixes two line matches with one on the file name, marked by FileName, and the
  // second has null in place of a list.
  std::string body = R"({"Result":{"MatchCount":7,"Files":[
    {"Repository":"r","FileName":"a.c","LineMatches":[
      {"Line":"aW50IHgK","LineNumber":3},
      {"Line":"YS5j","LineNumber":0,"FileName":true},
      {"Line":"eQ0K","LineNumber":4}]},
    {"Repository":"r","FileName":"b.c","LineMatches":null}]}})";
  ZoektAnswer a = parse_zoekt_answer(body, "http://x");
  // The total is MatchCount as the service reports it, not the number of hits read, which is two
  // here.
  EXPECT_EQ(a.total_matches, 7);
  // The match on the file name and the null list yield no hits and no error.
  EXPECT_EQ(a.hits, (std::vector<ZoektHit>{{"r", "a.c", 3, "int x"}, {"r", "a.c", 4, "y"}}));
  EXPECT_TRUE(parse_zoekt_answer(R"({"Result":{"Files":null,"MatchCount":0}})", "u").hits.empty());
  EXPECT_FALSE(a.total_is_lower_bound);
  // Files or shards the service left unexamined make its count a lower bound.
  for (const auto& [stats, lower_bound] : std::vector<std::pair<std::string, bool>>{
           {R"("FilesSkipped":0,"ShardsSkipped":0)", false},
           {R"("FilesSkipped":null,"ShardsSkipped":null)", false},
           {R"("FilesSkipped":12,"ShardsSkipped":0)", true},
           {R"("ShardsSkipped":2)", true}}) {
    // A statistic that is null or absent counts as zero; the last row has no FilesSkipped at all
    // and is still a lower bound because of its shards.
    const std::string text = R"({"Result":{"MatchCount":1000,)" + stats + R"(,"Files":null}})";
    EXPECT_EQ(parse_zoekt_answer(text, "u").total_is_lower_bound, lower_bound) << stats;
  }
  // No body, the wrong kind of value at each level, a line that is not base64 and a count that is
  // not a number. All are reported as an unavailable service, since whatever answered does not
  // speak the expected format.
  for (std::string bad : {"", "[]", "{}", R"({"Result":1})", R"({"Result":{"Files":[{"LineMatches":[{"Line":"!!","LineNumber":1}]}]}})",
                          R"({"Result":{"MatchCount":"x"}})"})
    EXPECT_THROW(parse_zoekt_answer(bad, "u"), ZoektUnavailableError) << bad;
}

}  // namespace
