// `vorlan dashboard` as a user runs it: the real program on a free loopback
// port, spoken to with raw sockets and curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::Dashboard;
using testing::err_json;
using testing::exchange;
using testing::RawClient;
using testing::Reply;
using testing::request;
using vorlan::testing::put_file;

// Each test gets a fresh temporary directory and its own dashboard process, so tests share no
// port, registry or log. Tests either go through get() and post(), which add an accepted Host
// header, or build raw requests when the headers or the bytes are themselves the subject.
class Serve : public ::testing::Test {
 protected:
  // The banner check is fatal, and a fatal failure in SetUp keeps the test body from running, so
  // no test talks to a dashboard that failed to announce itself. On a mismatch the process's
  // stderr is printed as the likely explanation.
  void SetUp() override {
    fs::create_directories(data());
    dash_ = std::make_unique<Dashboard>(data(), testing::free_port());
    ASSERT_EQ(dash_->banner(), "vorlan dashboard listening on http://127.0.0.1:" + std::to_string(port()) +
                                   " (Ctrl-C to stop)")
        << dash_->err();
  }
  fs::path data() const { return dir_.path() / "data"; }
  int port() const { return dash_->port(); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "Origin: http://localhost:" + std::to_string(port()); }
  // The good Host goes in front of the caller's headers. A test that needs a different Host, or
  // none, must call exchange() directly, because passing one here would send two.
  Reply get(const std::string& target, std::vector<std::string> headers = {}) const {
    headers.insert(headers.begin(), host());
    return exchange(port(), request("GET", target, headers));
  }
  // A missing body and an empty one stay distinct values down to request(); PostBodies checks
  // both.
  Reply post(const std::string& target, const std::optional<std::string>& body,
             std::vector<std::string> headers = {}) const {
    headers.insert(headers.begin(), host());
    return exchange(port(), request("POST", target, headers, body));
  }
  // Writes the row straight into the database while the dashboard is already running, so the
  // server has to notice repositories registered after it started. The status says "indexed"
  // although no index was built, which is enough for the log and file routes. The registry object
  // is gone before the caller sends its next request.
  void register_repo(const std::string& slug, const fs::path& path) const {
    registry::Registry reg(data() / "registry.db");
    reg.upsert(slug, path.string(), "unknown", std::nullopt, "indexed");
  }

  // Declared before dash_ so that it is destroyed after it: members go in reverse order, and the
  // process handle must be released before the directory it uses.
  TempDir dir_{"vorlan-dashboard-serve-"};
  std::unique_ptr<Dashboard> dash_;
};

TEST_F(Serve, StaticFiles) {
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // Repeated leading slashes and a query string do not change which asset is found: "///style.css"
  // and "/app.js?v=2" answer like the plain names.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"///style.css", 200, "text/css; charset=utf-8"},
      {"/app.js?v=2", 200, "text/javascript; charset=utf-8"},
  };
  // The expected page is read from the source tree, so editing index.html needs no change here,
  // but a program serving an older copy of it fails.
  std::string index = read_file(fs::path(VORLAN_SOURCE_DIR) / "src/vorlan/dashboard_assets/index.html");
  for (const Case& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << c.target;
  }
  EXPECT_EQ(get("/").body, index);
  // Asset names are matched as they were sent, without percent-decoding: "/app%2Ejs" is not
  // "/app.js", and the message repeats it still encoded. Errors are JSON and carry no
  // Cache-Control, unlike the assets above.
  for (const std::string target : {"/index.htm", "/app%2Ejs", "/api", "/src/app.js"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, err_json("not found: " + target));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("Cache-Control"));
  }
}

TEST_F(Serve, JsonResponsesAndTheErrorContract) {
  Reply graph = get("/api/graph");
  EXPECT_EQ(graph.status, 200);
  EXPECT_EQ(graph.body, R"({"nodes": [], "edges": []})");
  // The whole header list is compared, in order, so one more header on JSON replies would fail
  // here. 26 is the length of the body checked just above.
  EXPECT_EQ(graph.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/json"}, {"Content-Length", "26"}}));

  // A tool that fails gives a 500 whose body carries the reason, and the failure is also logged on
  // stderr with method and path. The log check covers just that prefix.
  Reply tool = post("/api/tools/findReferences/invoke", R"({"repo": "ghost", "path": "a.ts", "line": 0, "character": 0})");
  EXPECT_EQ(tool.status, 500);
  EXPECT_EQ(tool.body, err_json("repo 'ghost' is not registered; index it first: vorlan index <path>"));
  EXPECT_NE(dash_->err().find("dashboard: POST /api/tools/findReferences/invoke: "), std::string::npos) << dash_->err();

  // API paths, unlike asset names, are percent-decoded before they are matched. That turns
  // "my%20repo" into "my repo", the bytes C3 A9 into the single character U+00E9, and "a%2Fb" into
  // two segments, which no longer fit the log route and so give "not found" instead of "no such
  // repo".
  EXPECT_EQ(get("/api/repos/my%20repo/log").body, err_json("no such repo: my repo"));
  EXPECT_EQ(get("/api/repos/caf%C3%A9").body, R"({"error": "no such repo: caf\u00e9"})") << "ASCII escapes";
  EXPECT_EQ(get("/api/repos/a%2Fb/log").body, err_json("not found: /api/repos/a/b/log"));
  EXPECT_EQ(get("http://127.0.0.1/api/graph").status, 200) << "absolute-form target";
  // The opening bracket of the IPv6 address is never closed, so the authority cannot be parsed;
  // the request gets an error reply, not a dropped connection.
  EXPECT_EQ(get("http://[::1/api/graph").body, err_json("invalid request path"));
}

TEST_F(Serve, HostAndOriginGuards) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string graph = R"({"nodes": [], "edges": []})";
  // POST /api/graph reaches the API only when the guard lets it through (405 then).
  const std::string reached = err_json("method POST not allowed");
  // The Host name is what stands before the first colon, compared case-sensitively, and its port
  // is optional. That is why "[::1]:port" is reported as '['. Origin matters for POST but not for
  // GET, may be absent, and otherwise must match in scheme, host and port: the same host on port
  // 3000, or under https, is refused.
  const std::vector<Case> cases = {
      {"GET", {"Host: localhost:" + p}, 200, graph},
      {"GET", {"Host: 127.0.0.1"}, 200, graph},
      {"GET", {"Host: LOCALHOST:" + p}, 403, err_json("forbidden Host 'LOCALHOST'")},
      {"GET", {"Host: [::1]:" + p}, 403, err_json("forbidden Host '['")},
      {"GET", {"Host: evil.example"}, 403, err_json("forbidden Host 'evil.example'")},
      {"GET", {}, 403, err_json("forbidden Host ''")},
      {"GET", {"Host: localhost", "Origin: http://evil.example"}, 200, graph},
      {"POST", {"Host: localhost"}, 405, reached},
      {"POST", {"Host: localhost", "Origin: http://localhost:" + p}, 405, reached},
      {"POST", {"Host: localhost", "Origin: http://127.0.0.1:" + p}, 405, reached},
      {"POST", {"Host: localhost", "Origin: null"}, 403, err_json("forbidden Origin 'null'")},
      {"POST", {"Host: localhost", "Origin: http://localhost:3000"}, 403,
       err_json("forbidden Origin 'http://localhost:3000'")},
      {"POST", {"Host: localhost", "Origin: https://localhost:" + p}, 403,
       err_json("forbidden Origin 'https://localhost:" + p + "'")},
      {"POST", {"Host: localhost", "Origin: http://[::1]:" + p}, 403,
       err_json("forbidden Origin 'http://[::1]:" + p + "'")},
      {"POST", {"Host: evil.example", "Origin: http://localhost:" + p}, 403, err_json("forbidden Host 'evil.example'")},
  };
  for (const Case& c : cases) {
    // A POST needs a valid JSON object here, since a bad body would be answered with 400 before
    // the guard had its say. GET is sent without one.
    Reply r = exchange(port(), request(c.method, "/api/graph", c.headers, c.method == "POST" ? "{}" : std::optional<std::string>()));
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers.back());
    EXPECT_EQ(r.body, c.body) << c.method << " " << (c.headers.empty() ? "" : c.headers.back());
  }
  // HTTP/1.0 without any Host header.
  Reply old = exchange(port(), "GET /api/graph HTTP/1.0\r\n\r\n");
  // HTTP/1.0 itself is accepted; it is the missing Host that is refused, with the same message as
  // for an HTTP/1.1 request without one.
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.body, err_json("forbidden Host ''"));
  EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\nHost: caf\xe9\r\n\r\n").body,
            R"({"error": "forbidden Host 'caf\u00e9'"})");
}

TEST_F(Serve, PostBodies) {
  const std::string reached = err_json("method POST not allowed");
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  // A 405 means the body was accepted and the request reached the API. A missing or empty body
  // passes, a length of -3 counts as no body, and "+2" with spaces around it reads as 2. Two
  // differing lengths are refused, as neither can be trusted to mark where the body ends. "null"
  // is valid JSON but not an object.
  const std::vector<Case> cases = {
      {{}, "{}", 405, reached},
      {{}, "", 405, reached},
      {{}, std::nullopt, 405, reached},
      {{"Content-Length: 0"}, std::nullopt, 405, reached},
      {{"Content-Length: -3"}, std::nullopt, 405, reached},
      {{"Content-Length:  +2 "}, "{}", 405, reached},
      {{"Content-Length: abc"}, "{}", 400, err_json("invalid Content-Length")},
      {{"Content-Length: 2", "Content-Length: 3"}, "{} ", 400, err_json("invalid Content-Length")},
      {{}, "{not json", 400, err_json("request body is not valid JSON")},
      {{}, "\xff\xfe", 400, err_json("request body is not valid JSON")},
      {{}, "[1, 2]", 400, err_json("request body must be a JSON object")},
      {{}, "\"text\"", 400, err_json("request body must be a JSON object")},
      {{}, "null", 400, err_json("request body must be a JSON object")},
      // The body is read and judged before the guard.
      {{"Origin: null", "Content-Length: x"}, "{}", 400, err_json("invalid Content-Length")},
      {{"Origin: null"}, "{bad", 400, err_json("request body is not valid JSON")},
      {{"Origin: null"}, "{}", 403, err_json("forbidden Origin 'null'")},
  };
  for (const Case& c : cases) {
    Reply r = post("/api/graph", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body.value_or("<none>");
    EXPECT_EQ(r.body, c.reply) << c.body.value_or("<none>");
  }
  // The same order holds for the Host guard: with both a bad Host and a bad length, the length is
  // what gets reported. This uses exchange() because post() would add a good Host.
  Reply forged = exchange(port(), request("POST", "/api/graph", {"Host: evil", "Content-Length: no"}, "{}"));
  EXPECT_EQ(forged.body, err_json("invalid Content-Length"));
}

TEST_F(Serve, OversizedBodyIsRefusedAndTheConnectionClosed) {
  RawClient c(port());
  // The declared length is 1024 * 1024 + 1, one byte over the cap, and no body follows. The
  // refusal must therefore come from the header alone; a server that first waited for the body
  // would not answer here.
  c.send(request("POST", "/api/graph", {host(), "Content-Length: 1048577"}));
  std::optional<Reply> r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, err_json("request body too large"));
  // The connection cannot be reused: body bytes still on their way would be read as the start of
  // the next request.
  EXPECT_TRUE(c.closed_by_server());
  // Exactly the cap is read.
  std::string big = R"({"pad": ")" + std::string(1024 * 1024 - 11, 'x') + "\"}";
  // The opening {"pad": " takes 9 bytes and the closing quote and brace take 2, hence the 11
  // subtracted from the padding. This check keeps the sum honest, because one byte more would test
  // the refusal again.
  ASSERT_EQ(big.size(), 1024u * 1024);
  // 405 and not 413: the full body was read, parsed as an object and passed on to the API.
  EXPECT_EQ(post("/api/graph", big).status, 405);
}

TEST_F(Serve, ConnectionsPersistUntilClosed) {
  RawClient c(port());
  for (int i = 0; i < 3; ++i) {
    c.send(request("GET", "/api/graph", {host()}));
    std::optional<Reply> r = c.read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // Keeping the connection open is the HTTP/1.1 default and is not announced; the header shows
    // up below, when the client asks to close.
    EXPECT_FALSE(r->has_header("Connection"));
  }
  // Two requests in one write are answered in order.
  c.send(request("GET", "/api/repos/a/log", {host()}) + request("POST", "/api/graph", {host()}, "{}"));
  // The two requests have different outcomes, an unknown repository and a method that is not
  // allowed, so a swapped or lost reply shows in the status.
  EXPECT_EQ(c.read_reply()->status, 404);
  EXPECT_EQ(c.read_reply()->status, 405);
  c.send(request("GET", "/api/graph", {host(), "Connection: close"}));
  std::optional<Reply> last = c.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Serve, MalformedRequestsAreRefusedByTheTransport) {
  struct Case {
    std::string bytes;
    int status;
  };
  // The status tells the kinds of refusal apart: 400 for broken syntax, 501 for a method or
  // transfer coding that is not supported, 505 for the version, 414 for an overlong request line
  // and 431 for oversized headers. The space before the colon and the folded line are refused too,
  // as different readers could take such headers differently.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n folded\r\n\r\n", 400},
      {"PUT /api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
      {"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
      {"POST /api/graph HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  // Left without the final blank line, which is added when it is sent. The 120 small headers come
  // to roughly 1.1 KB, far less than the 20000-byte header above, so it is their number that
  // triggers the 431.
  std::string many = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 120; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  for (Case c : cases) {
    // A new connection for each case, because a refused request ends the connection it came on.
    RawClient client(port());
    client.send(c.bytes);
    std::optional<Reply> r = client.read_reply();
    ASSERT_TRUE(r) << c.bytes.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 60);
    EXPECT_TRUE(c.status == 200 || client.closed_by_server()) << c.bytes.substr(0, 60);
  }
  RawClient client(port());
  client.send(many + "\r\n");
  EXPECT_EQ(client.read_reply()->status, 431);
  EXPECT_EQ(get("/api/graph").status, 200) << "the server survives every refused request";
}

TEST_F(Serve, RequestLinesAndHeadersAreReadStrictly) {
  const std::string p = std::to_string(port());
  const std::string graph = R"({"nodes": [], "edges": []})";
  struct Case {
    std::string bytes;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // An absolute-form target must name this dashboard: its authority stands for the Host.
      {"GET http://evil.example/api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, err_json("invalid request path")},
      {"GET http://localhost@evil.example/api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
       err_json("invalid request path")},
      {"GET ftp://127.0.0.1/api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, err_json("invalid request path")},
      {"GET api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, err_json("invalid request path")},
      {"GET http://localhost:" + p + "/api/graph HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, graph},
      {"GET /api/graph HTTP/1.2\r\nHost: localhost\r\n\r\n", 505, err_json("HTTP version not supported")},
      {"GET /api/graph HTTP/1.1\r\nHost: localhost\r\nX-Note: a\0b\r\n\r\n"s, 400, err_json("malformed request")},
      {"GET /api/graph HTTP/1.1\r\nHost: local\x01host\r\n\r\n", 400, err_json("malformed request")},
      {"GET /api/graph HTTP/1.1\r\nHost: localhost\r\nX-Note: a\rb\r\n\r\n", 400, err_json("malformed request")},
  };
  for (const Case& c : cases) {
    Reply r = exchange(port(), c.bytes);
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 50);
    EXPECT_EQ(r.body, c.body) << c.bytes.substr(0, 50);
  }
}

TEST_F(Serve, StalledBodyTimesOut) {
  RawClient c(port());
  // Ten bytes are promised and four are sent. They are appended outside request(), so the declared
  // length stays at 10 and the server is left waiting for the other six.
  c.send(request("POST", "/api/graph", {host(), "Content-Length: 10"}) + "{\"a\"");
  auto start = std::chrono::steady_clock::now();
  // Together with the check at the end, this brackets the server's time limit: the 408 must come
  // within 45 seconds but not before 25. The wait makes this test slow by design.
  std::optional<Reply> r = c.read_reply(45000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST_F(Serve, LogTailAndFileViewer) {
  fs::path repo = dir_.path() / "repo";
  fs::path outside = dir_.path() / "outside";
  put_file(repo / "src" / "main.c", "int main(void)\r\n{\r\n  return 0;\r\n}");
  put_file(outside / "secret.txt", "secret\n");
  // The link lies inside the repository but leads out of it, so its path looks harmless as text
  // and is caught only once it is resolved.
  fs::create_symlink(outside / "secret.txt", repo / "src" / "link.txt");
  register_repo("app", repo);
  put_file(data() / "logs" / "app.log", "indexing app\n");

  // "indexing app" and its newline make 13 bytes. nextOffset is where the next poll starts; asking
  // from there gives an empty chunk and the same offset, so a client can go on polling a log that
  // is not growing.
  EXPECT_EQ(get("/api/repos/app/log").body, R"({"chunk": "indexing app\n", "nextOffset": 13, "size": 13})");
  EXPECT_EQ(get("/api/repos/app/log?offset=13").body, R"({"chunk": "", "nextOffset": 13, "size": 13})");
  EXPECT_EQ(get("/api/repos/app/log?offset=x").body, err_json("offset must be an integer"));
  // Without an end the window reaches to start + 200, so 2 gives 202, and that number is reported
  // although the file has just four lines. Carriage returns are dropped, and the last line counts
  // even without a newline.
  EXPECT_EQ(get("/api/repos/app/file?p=src/main.c&start=2").body,
            R"({"path": "src/main.c", "start": 2, "end": 202, "lines": ["{", "  return 0;", "}"]})");
  // The path is decoded before it is judged, so encoded slashes do not hide the "..". Absolute
  // paths and NUL bytes get the same "invalid path" answer, with the NUL shown as the text \x00.
  EXPECT_EQ(get("/api/repos/app/file?p=src%2F..%2F..%2Foutside%2Fsecret.txt").body,
            err_json("invalid path 'src/../../outside/secret.txt'"));
  EXPECT_EQ(get("/api/repos/app/file?p=%2Fetc%2Fpasswd").body, err_json("invalid path '/etc/passwd'"));
  EXPECT_EQ(get("/api/repos/app/file?p=src%00x").body, err_json("invalid path 'src\\x00x'"));
  // A different message from the ones above: the text of the path is acceptable, but the file it
  // resolves to is outside the repository.
  EXPECT_EQ(get("/api/repos/app/file?p=src/link.txt").body, err_json("path escapes repo root: src/link.txt"));
  EXPECT_EQ(get("/api/repos/app/file?p=src").body, err_json("no such file: src"));
  EXPECT_EQ(get("/api/repos/ghost/file?p=a").body, err_json("no such repo: ghost"));

  // The same through curl, as a browser-less user would.
  ProcessResult curl = run_process({"curl", "-sS", "--max-time", "10", "-g",
                                    "http://localhost:" + std::to_string(port()) + "/api/repos/app/file?p=src/main.c&end=1"});
  ASSERT_TRUE(curl.ok()) << curl.err;
  // The raw string needs its own delimiter j because the text contains main(void)" and a plain R"(
  // would end at that parenthesis and quote. The reply also shows that start defaults to 1 and
  // that end is inclusive.
  EXPECT_EQ(curl.out, R"j({"path": "src/main.c", "start": 1, "end": 1, "lines": ["int main(void)"]})j");
}

TEST_F(Serve, GraphOverHttp) {
  {
    // The inner block closes this connection before the request is made. CREATE TABLE is used
    // without IF NOT EXISTS, so the test relies on the running dashboard not having made these
    // tables.
    sqlite::Connection c(data() / "registry.db");
    c.exec(
        "CREATE TABLE packages (id INTEGER PRIMARY KEY, repo TEXT, name TEXT, manager TEXT);"
        "CREATE TABLE edges (from_package_id INTEGER, to_package_id INTEGER);"
        "INSERT INTO packages VALUES (1, 'app', 'app', 'npm'), (2, '', 'lib', 'npm');"
        "INSERT INTO edges VALUES (1, 2), (2, 42);");
  }
  // Rows are passed on as stored: the package with an empty repo is still a node, and the edge to
  // 42 stays although no package has that id.
  EXPECT_EQ(get("/api/graph").body,
            R"({"nodes": [{"id": 1, "repo": "app", "name": "app"}, {"id": 2, "repo": "", "name": "lib"}], )"
            R"("edges": [{"from": 1, "to": 2}, {"from": 2, "to": 42}]})");
}

TEST_F(Serve, SocketsAreCloseOnExec) {
  RawClient held(port());  // one accepted connection besides the listening socket
  held.send(request("GET", "/api/graph", {host()}));
  // The reply proves that the server has accepted this connection and holds a descriptor for it;
  // connecting alone would not, as the kernel completes connections before they are accepted.
  ASSERT_TRUE(held.read_reply());
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(dash_->pid()) + "/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    // A descriptor can be closed between listing the directory and reading its link. That gives an
    // error code here, not an exception, and the entry is skipped along with files and pipes.
    if (ec || !starts_with(target.string(), "socket:")) continue;
    ++sockets;
    std::string info = read_file("/proc/" + std::to_string(dash_->pid()) + "/fdinfo/" + entry.path().filename().string());
    std::size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // Linux prints the flags in octal, hence base 8, and stoul skips the blank after "flags:".
    // 02000000 is the close-on-exec bit. Index children can outlive the dashboard, and one that
    // inherited the listening socket would keep the port taken.
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & 02000000, 0u) << "descriptor " << entry.path().filename() << " is inherited by children";
  }
  // Without this count the test would pass when the loop recognised no socket at all. The two are
  // the listening socket and the connection held above.
  EXPECT_GE(sockets, 2);
}

TEST_F(Serve, CtrlCStopsItAndFreesThePort) {
  RawClient idle(port());  // an open keep-alive connection must not keep it alive
  EXPECT_EQ(dash_->stop(), 0);
  // Nothing follows the banner on stdout and nothing is on stderr: a normal stop is silent.
  EXPECT_EQ(dash_->rest_of_output(), "");
  EXPECT_EQ(dash_->err(), "");
  // Binds the same port right after the stop, although a client was still connected when the first
  // process ended.
  Dashboard again(data(), port());
  EXPECT_EQ(again.banner(), "vorlan dashboard listening on http://127.0.0.1:" + std::to_string(port()) +
                                " (Ctrl-C to stop)");
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(Serve, ASecondDashboardOnTheSamePortFails) {
  Dashboard second(data(), port());
  // Waits for the process to end by itself; the output is complete after that. The empty banner
  // shows that the address is not announced before listening has succeeded.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.banner(), "");
  EXPECT_EQ(second.err(), "error: cannot listen on 127.0.0.1:" + std::to_string(port()) + ": Address already in use\n");
  EXPECT_EQ(get("/api/graph").status, 200) << "the first one still serves";
}

// The whole dashboard, in process, serves the data directory it is given: a
// test of it needs no environment, whose directory is never read or made.
TEST(ServeInProcess, TheDashboardServesTheDataDirectoryItIsGiven) {
  TempDir dir("vorlan-dashboard-root-");
  const fs::path data = dir.path() / "data", elsewhere = dir.path() / "elsewhere";
  // The temporary registry is destroyed at the end of this statement, so the row is written and
  // the database closed before a dashboard opens it.
  registry::Registry(data / "registry.db").upsert("app", dir.path().string(), "unknown", std::nullopt, "indexed");
  vorlan::testing::ScopedEnv env("VORLAN_DATA_DIR", elsewhere.string());
  // With no data directory in the options the constructor throws, even though the environment
  // variable is set: it is no fallback. The full name is needed because plain Dashboard means the
  // test client's class here.
  EXPECT_THROW(vorlan::dashboard::Dashboard(0, ServeOptions{.open_browser = false}), InvalidArgumentError);
  vorlan::dashboard::Dashboard dash(0, ServeOptions{.data_root = data, .open_browser = false});
  // run() blocks until stop() is called, so it gets its own thread. Port 0 lets the system choose,
  // and port() is asked without waiting for run(), so the port must be known once the constructor
  // returns.
  std::thread serving([&] { dash.run(); });
  const Reply r = exchange(dash.port(), request("GET", "/api/overview", {"Host: 127.0.0.1:" + std::to_string(dash.port())}));
  dash.stop();
  // The reply is not checked with ASSERT until after the join. A fatal failure returns from the
  // test, and destroying a thread that is still joinable terminates the whole program.
  serving.join();
  EXPECT_EQ(dash.shutdown(), ShutdownOutcome{true});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json overview = Json::parse(r.body);
  EXPECT_EQ(overview["dataDir"], data.string());
  EXPECT_EQ(overview["repos"], 1);
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Ctrl+C while a search waits on a lexical service that never answers and
// outlives its stop (another process holds its socket): the search's handler
// runs on until the client's own time limit, past the shutdown's grace. The
// dashboard still ends with status 0, and says in one line that it waited.
TEST(ServeShutdown, TheCommandLineSaysWhenRequestsOutlastTheGrace) {
  TempDir dir("vorlan-dashboard-grace-");
  const fs::path bin = dir.path() / "bin", held = dir.path() / "held", pid_file = dir.path() / "pid";
  fs::create_directories(bin);
  put_file(bin / "zoekt-webserver", R"(#!/usr/bin/env python3
import os, socket, sys, threading, time
port = int(sys.argv[sys.argv.index("-listen") + 1].rsplit(":", 1)[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
if os.fork() > 0:
    s.close()
    time.sleep(300)  # the process the dashboard started, and stops
    sys.exit(0)
os.setsid()
open(")" + pid_file.string() + R"(", "w").write(str(os.getpid()))
def serve(c):
    head = c.recv(65536)
    if head.startswith(b"POST /api/search"):
        open(")" + held.string() + R"(", "w").write("held")
        time.sleep(300)  # never answered
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    c.close()
s.settimeout(1)
end = time.time() + 120
while time.time() < end:
    try:
        threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
    except socket.timeout:
        pass
)");
  fs::permissions(bin / "zoekt-webserver", fs::perms::owner_all);
  Dashboard dash(dir.path() / "data", testing::free_port(), {"--no-open"},
                 {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_FALSE(dash.banner().empty()) << dash.err();
  // The search blocks for as long as the service stays silent, so it runs beside the main thread,
  // which has to send the stop in the meantime.
  std::thread searching([&] {
    RawClient c(dash.port());
    c.send(request("GET", "/api/search?q=needle", {"Host: 127.0.0.1:" + std::to_string(dash.port())}));
    c.read_reply(30'000);  // none comes: the dashboard ends first
  });
  // Waits up to 20 seconds (400 times 50 ms) for the search to reach the service. Stopping earlier
  // would find no request in progress and print no note.
  for (int i = 0; i < 400 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not an ASSERT: returning here would leave the searching thread unjoined and end the test
  // program.
  EXPECT_TRUE(fs::exists(held)) << "the search never reached the service";
  EXPECT_EQ(dash.stop(30'000), 0);
  EXPECT_EQ(dash.err(), "note: requests still running 5 s after Ctrl+C were waited for before the dashboard stopped\n");
  searching.join();
  // The forked child survived the dashboard's stop on purpose, so the test ends it. If the service
  // never started there is no pid file and nothing to kill.
  if (std::optional<std::string> pid = read_file_if_exists(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
}

TEST(ServeBrowser, OpensTheBrowserUnlessToldNotTo) {
  TempDir dir("vorlan-dashboard-browser-");
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::path opened = dir.path() / "opened";
  vorlan::testing::make_script(bin, "xdg-open", "printf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
  std::map<std::string, std::string> env{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  {
    Dashboard quiet(dir.path() / "data", testing::free_port(), {"--no-open"}, env);
    // The absence of a call can be shown only by giving it time to happen, so the test pauses
    // before it stops the dashboard and looks for the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(quiet.stop(), 0);
    EXPECT_FALSE(fs::exists(opened));
  }
  int port = testing::free_port();
  Dashboard open(dir.path() / "data", port, {}, env);
  // The opener's shell creates the file before it writes the line: wait for the line's end.
  auto line = [&] { return read_file_if_exists(opened).value_or(""); };
  for (int i = 0; i < 300 && !line().ends_with('\n'); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Compares the whole file, not just its end, so a second call recorded by then would fail as
  // well.
  EXPECT_EQ(line(), "http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(open.stop(), 0);
}


// --- indexing through the console -------------------------------------------------

namespace actions {

using vorlan::testing::GitRepo;

// A repository, a data directory and a dashboard whose index children find a
// zoekt-git-index that waits for a release file, so that a run can be caught
// while it is in progress.
class ServeActions : public ::testing::Test {
 protected:
  // The script put in front of zoekt-git-index loops until the release file exists, then replaces
  // itself with the real program and the same arguments. Its directory precedes the build
  // directory in PATH, so index children find it first, and it names the real one by full path so
  // that it does not call itself. Creating the file lets a run finish; removing it holds back the
  // next one.
  void SetUp() override {
    repo_.write("main.c", "int main(void) { return 0; }\n");
    repo_.commit_all();
    fs::path slow = dir_.path() / "slowbin";
    fs::create_directories(slow);
    fs::path real = vorlan::testing::build_bin() / "zoekt-git-index";
    vorlan::testing::make_script(slow, "zoekt-git-index",
                                  "while [ ! -e '" + release().string() + "' ]; do sleep 0.05; done\nexec '" +
                                      real.string() + "' \"$@\"\n");
    env_ = {{"PATH", slow.string() + ":" + vorlan::testing::build_bin().string() + ":/usr/bin:/bin"}};
    start();
  }
  // An ASSERT here returns from start() alone, but it is the last step of SetUp and the failure is
  // recorded as fatal, so the test body is still skipped.
  void start() {
    dash_ = std::make_unique<Dashboard>(data(), testing::free_port(), std::vector<std::string>{"--no-open"}, env_);
    ASSERT_FALSE(dash_->banner().empty()) << dash_->err();
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path release() const { return dir_.path() / "release"; }
  int port() const { return dash_->port(); }
  // A POST carries the dashboard's own origin, as a page served by it would send; GET goes without
  // one.
  Reply call(const std::string& method, const std::string& target, const std::optional<std::string>& body = {}) const {
    std::vector<std::string> headers{"Host: localhost:" + std::to_string(port())};
    if (method == "POST") headers.push_back("Origin: http://localhost:" + std::to_string(port()));
    return exchange(port(), request(method, target, headers, body));
  }
  // Gives null when the slug has no card, which is normal shortly after a run was started. Callers
  // therefore test is_object() before they rely on a field.
  Json card(const std::string& slug) const {
    Json repos = Json::parse(call("GET", "/api/repos").body)["repos"];
    for (const Json& c : repos)
      if (c["slug"] == slug) return c;
    return nullptr;
  }
  // Polls the cards until the slug's run is over; its card.
  Json wait_until_idle(const std::string& slug) const {
    // Up to 600 rounds of 100 ms, about a minute plus the time of the requests. A missing card
    // counts as not finished, and both the run and the status must have settled, since either
    // alone could still show a run in progress.
    for (int i = 0; i < 600; ++i) {
      Json c = card(slug);
      if (c.is_object() && c["indexing"].is_null() && c["status"] != "indexing") return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the index run of " << slug << " did not end";
    return nullptr;
  }
  std::string index_body() const { return Json{{"path", repo_.path().string()}, {"scip", false}}.dump(); }

  TempDir dir_{"vorlan-dashboard-actions-"};
  GitRepo repo_;
  std::map<std::string, std::string> env_;
  // Last in the class so that it is destroyed first, before the repository and the data directory
  // it works on.
  std::unique_ptr<Dashboard> dash_;
};

TEST_F(ServeActions, IndexReindexAndForget) {
  Reply started = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(started.status, 202) << started.body;
  Json s = Json::parse(started.body);
  EXPECT_EQ(s["started"], true);
  EXPECT_EQ(s["scip"], false);
  const std::string slug = s["slug"];

  // This conflict does not depend on timing: without the release file the first run cannot have
  // finished.
  Reply again = call("POST", "/api/repos/index", index_body());
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_FALSE(Json::parse(again.body).contains("alreadyRunning"));
  // The card appears once the child has recorded the run.
  Json running;
  // Up to 15 seconds. A card whose "indexing" is null leaves running unset, so the loop waits for
  // the run itself and not merely for the card.
  for (int i = 0; i < 300 && !running.is_object(); ++i) {
    if (Json c = card(slug); c.is_object()) running = c["indexing"];
    if (!running.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running.is_object());
  // Both states are right at this point, as the child may not have taken the build lock yet.
  EXPECT_TRUE(running["state"] == "running" || running["state"] == "starting") << running.dump();

  put_file(release(), "");
  Json done = wait_until_idle(slug);
  EXPECT_EQ(done["status"], "indexed");
  // The finished child is reaped, not left as a zombie of the dashboard. It
  // records the run before it exits, so the card can read idle a moment
  // before there is an exit to reap: each card request looks again.
  auto child_stat = [&] { return read_file_if_exists("/proc/" + s["pid"].dump() + "/stat").value_or("gone"); };
  std::string stat = child_stat();
  // In /proc the state letter follows the command name in parentheses, so ") Z " marks a zombie.
  // Once the child is reaped the file disappears and the text reads "gone". The loop gives up
  // after 100 rounds.
  for (int i = 0; i < 100 && stat != "gone" && stat.find(") Z ") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    card(slug);
    stat = child_stat();
  }
  EXPECT_TRUE(stat == "gone" || stat.find(") Z ") == std::string::npos) << stat;
  EXPECT_EQ(done["freshness"]["freshness"], "fresh");
  EXPECT_EQ(Json::parse(call("GET", "/api/repos/" + slug + "/log").body)["chunk"], "indexed " + slug + "\n");
  Json detail = Json::parse(call("GET", "/api/repos/" + slug).body);
  ASSERT_EQ(detail["snapshots"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["snapshots"][0]["current"], true);
  // One file was committed, main.c, so exactly one is parsed, and the symbol query below finds its
  // single function.
  EXPECT_EQ(detail["capabilities"]["capabilities"]["syntax"]["parsed"], 1);
  Reply symbols = call("POST", "/api/tools/documentSymbols/invoke", Json{{"repo", slug}, {"path", "main.c"}}.dump());
  ASSERT_EQ(symbols.status, 200) << symbols.body;
  Json listed = Json::parse(symbols.body)["result"]["symbols"];
  ASSERT_EQ(listed.size(), 1u) << symbols.body;
  EXPECT_EQ(listed[0]["name"], "main");
  EXPECT_EQ(listed[0]["kind"], "method");

  // Reindex after a new commit: the card turns stale, then fresh again.
  repo_.write("util.c", "int util(void) { return 1; }\n");
  repo_.commit_all("second");
  // No run has started since the commit, so the card's freshness follows the repository's present
  // state and not what the last run stored.
  EXPECT_EQ(card(slug)["freshness"]["freshness"], "stale");
  // The release file is still there from the first run, so this one goes through without being
  // held.
  Reply re = call("POST", "/api/repos/" + slug + "/reindex", R"({"semantic": false})");
  EXPECT_EQ(re.status, 202) << re.body;
  EXPECT_EQ(wait_until_idle(slug)["freshness"]["freshness"], "fresh");

  // The confirmation must be the slug itself. The refusal leaves the repository in place, which
  // the successful removal after it depends on.
  Reply wrong = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", "nope"}}.dump());
  EXPECT_EQ(wrong.status, 400);
  Reply forgot = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", slug}}.dump());
  EXPECT_EQ(forgot.body, R"({"ok": true, "message": "forgot )" + slug + "\"}");
  EXPECT_FALSE(fs::exists(data() / "scip" / "local" / slug / "head"));
  EXPECT_EQ(call("GET", "/api/repos/" + slug).status, 404);
}

TEST_F(ServeActions, ForgetIsRefusedWhileARunHoldsTheLock) {
  Reply started = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string slug = Json::parse(started.body)["slug"];
  // Wait until the child holds the build lock (its card says "running").
  auto state = [&] {
    Json c = card(slug);
    return c.is_object() && c["indexing"].is_object() ? c["indexing"].value("state", "") : std::string();
  };
  // Waiting for a card is not enough: it may still say "starting", and this test is about a run
  // that already holds the lock. The test after next covers the moment before.
  for (int i = 0; i < 300 && state() != "running"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(state(), "running");
  Reply busy = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", slug}}.dump());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, err_json("another index is already running for '" + slug + "'"));
  put_file(release(), "");
  EXPECT_EQ(wait_until_idle(slug)["status"], "indexed") << "the refused removal changed nothing";
}

// A repository whose HEAD became a FIFO after it was indexed: Forget
// answers at once, removes it, and says what stays in its work tree.
TEST_F(ServeActions, ForgetOfADamagedRepositoryAnswers) {
  // Created before the run starts, so the indexer does not wait; this test needs a finished index
  // and no run in progress.
  put_file(release(), "");
  Reply started = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string slug = Json::parse(started.body)["slug"];
  ASSERT_EQ(wait_until_idle(slug)["status"], "indexed");
  // The resolved path is used because the expected warning contains it, and a temporary directory
  // may be reached through a symbolic link. It is worked out before HEAD is removed.
  const fs::path head = fs::canonical(repo_.path()) / ".git" / "HEAD";
  fs::remove(head);
  // Opening a FIFO for reading blocks until somebody writes to it, so code that simply read HEAD
  // would hang and the request with it.
  ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0);
  Reply forgot = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", slug}}.dump());
  EXPECT_EQ(forgot.status, 200) << forgot.body;
  // The extra arguments make a malformed body yield a discarded value in place of an exception, so
  // it fails the comparison and the test goes on.
  EXPECT_EQ(Json::parse(forgot.body, nullptr, false),
            Json({{"ok", true},
                  {"message", "forgot " + slug},
                  {"warning", "the work tree's zoekt.name setting could not be removed: " +
                                  fs::canonical(repo_.path()).string() + " is not a git repository (" + head.string() +
                                  " is a FIFO, not a regular file)"}}));
  EXPECT_EQ(call("GET", "/api/repos/" + slug).status, 404);
}

// A Forget right after a Reindex's 202 finds the run on its way, before it
// holds the build lock: refused as a running one is, and the run then
// publishes and records the repository as usual.
TEST_F(ServeActions, ForgetRightAfterAReindexIsRefusedUntilTheRunEnds) {
  put_file(release(), "");
  Reply started = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string slug = Json::parse(started.body)["slug"];
  ASSERT_EQ(wait_until_idle(slug)["status"], "indexed");
  // From here on the indexer waits again, so a reindex cannot finish before the Forget that
  // follows it.
  fs::remove(release());

  // Three rounds because the child may be at a different point of its start each time the Forget
  // arrives; the answer must be the same.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Reply re = call("POST", "/api/repos/" + slug + "/reindex", R"({"semantic": false})");
    ASSERT_EQ(re.status, 202) << re.body;
    Reply refused = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", slug}}.dump());
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body, err_json("another index is already running for '" + slug + "'"));
    put_file(release(), "");
    Json done = wait_until_idle(slug);
    EXPECT_EQ(done["status"], "indexed");
    // One line, although earlier runs of this repository logged the same one: the log holds the
    // latest run and does not grow from round to round.
    EXPECT_EQ(Json::parse(call("GET", "/api/repos/" + slug + "/log").body)["chunk"], "indexed " + slug + "\n");
    fs::remove(release());
  }
  Reply forgot = call("POST", "/api/repos/" + slug + "/forget", Json{{"confirm", slug}}.dump());
  EXPECT_EQ(forgot.status, 200) << forgot.body;
}

// A repository indexed under a slug of its own (--slug) is reindexed under
// that slug, not refused as one already indexed under another.
TEST_F(ServeActions, ReindexKeepsTheRegisteredSlug) {
  put_file(release(), "");
  // Indexes from the command line, outside the dashboard but into the same data directory, because
  // the slug is set with an option there. "Custom Name" becomes "custom-name", the form used in
  // the requests below.
  std::vector<std::string> argv = {(vorlan::testing::build_bin() / "vorlan").string(), "index",
                                   repo_.path().string(), "--slug", "Custom Name", "--no-scip", "--no-semantic"};
  ProcessOptions o;
  o.env = env_;
  o.env["VORLAN_DATA_DIR"] = data().string();
  o.input = "";
  ProcessResult indexed = run_process(argv, o);
  ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
  ASSERT_EQ(indexed.out, "indexed custom-name\n");
  // Kept as text and compared as text further down, so the check relies on a time format that
  // sorts in order of time and is fine enough to tell the two runs apart.
  const std::string before = registry::Registry(data() / "registry.db").get("custom-name")->last_indexed;

  Reply re = call("POST", "/api/repos/custom-name/reindex", R"({"semantic": false})");
  ASSERT_EQ(re.status, 202) << re.body;
  EXPECT_EQ(Json::parse(re.body)["slug"], "custom-name");
  Json done = wait_until_idle("custom-name");
  EXPECT_EQ(done["status"], "indexed");
  EXPECT_EQ(Json::parse(call("GET", "/api/repos/custom-name/log").body)["chunk"], "indexed custom-name\n");
  EXPECT_GT(registry::Registry(data() / "registry.db").get("custom-name")->last_indexed, before);
  // The same through the index action, given the path.
  Reply by_path = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(by_path.status, 202) << by_path.body;
  // Given nothing but the path, the action finds the slug already registered for it and does not
  // derive a new one from the directory's name.
  EXPECT_EQ(Json::parse(by_path.body)["slug"], "custom-name");
  EXPECT_EQ(wait_until_idle("custom-name")["status"], "indexed");
  EXPECT_EQ(Json::parse(call("GET", "/api/repos/custom-name/log").body)["chunk"], "indexed custom-name\n");
}

TEST_F(ServeActions, ARunOutlivesAKilledDashboard) {
  Reply started = call("POST", "/api/repos/index", index_body());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string slug = Json::parse(started.body)["slug"];
  ::kill(dash_->pid(), SIGKILL);
  // The signal's number is added to 128, as a shell reports it: SIGKILL is 9, so 137. The child is
  // still held at this point, and its real work starts after the dashboard is gone.
  EXPECT_EQ(dash_->wait(), 128 + SIGKILL);
  put_file(release(), "");
  std::optional<registry::RegisteredRepo> row;
  // With no dashboard left to ask, the registry is read directly, opened anew in each round for up
  // to a minute. A missing row is allowed at first, since the child may not have recorded the run
  // yet.
  for (int i = 0; i < 600; ++i) {
    row = registry::Registry(data() / "registry.db").get(slug);
    if (row && row->status != "indexing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "indexed");
  // The status alone would not show that the run published its result; this looks for the files it
  // leaves in the data directory.
  EXPECT_TRUE(fs::exists(data() / "scip" / "local" / slug / "head" / "current"));
}

}  // namespace actions
}  // namespace
}  // namespace vorlan::dashboard
