// The JSON API in process: route table and error contract, the dependency
// graph, the log tail and the file viewer, and the URL rules of the transport.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "support/test_util.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/jobs/jobs.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using vorlan::testing::ScopedEnv;
using vorlan::testing::put_file;

// U+FFFD in UTF-8, the character that stands in for bytes that cannot be decoded.
const std::string FFFD = "\xef\xbf\xbd";

// An object payload without the key gives a marker text, so the comparison fails with a readable
// message and does not throw.
std::string error_of(const Response& r) { return r.payload.value("error", std::string("<no error key>")); }

// Gives each test its own data directory and an API called in process. Member order matters:
// `dir_` comes first because the environment and the service take their path from it, and `api_`
// is built on `service_`. SetUp makes the directory but no registry, which lets tests check that
// reading does not create one.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path registry_db() const { return data() / "registry.db"; }
  // Creates the registry file on first use and closes it again before the API reads it. The path
  // is stored as text and need not exist.
  void register_repo(const std::string& slug, const fs::path& path) const {
    registry::Registry reg(registry_db());
    reg.upsert(slug, path.string(), "unknown", std::nullopt, "indexed");
  }
  // Calls the dispatcher directly, without a socket, and passes an empty object as the body.
  Response get(const std::string& path, const Query& query = {}) const { return api_.dispatch("GET", path, query, Json::object()); }

  TempDir dir_{"vorlan-dashboard-api-"};
  // Lets config functions called without a data root, such as `config::index_log("app")`, name the
  // same directory that the service was given.
  ScopedEnv env_{"VORLAN_DATA_DIR", (dir_.path() / "data").string()};
  server::Service service_{{.data_root = data()}};
  DashboardApi api_{service_, [](std::string_view line) { std::cerr << std::string(line) + "\n" << std::flush; }};
};

TEST_F(Api, RoutesAndErrorContract) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The checks run in a fixed order. An unknown path is 404 under any method, a known path with
  // the wrong method is 405, and only then are slug and body looked at. `/api/repos/index` is an
  // action of its own and refuses GET, but with a trailing slash `index` is read as a slug and is
  // merely not found.
  const std::vector<Case> cases = {
      {"GET", "/api/search", 400, "query parameter 'q' is required"},
      {"POST", "/api/overview", 405, "method POST not allowed"},
      {"GET", "/api/repos/index", 405, "method GET not allowed"},
      {"GET", "/api/repos/index/", 404, "no such repo: index"},
      {"GET", "/api/overview/", 404, "not found: /api/overview/"},
      {"GET", "/api/repos/", 404, "not found: /api/repos/"},
      {"GET", "/api/repos/foo/", 404, "no such repo: foo"},
      {"GET", "/api/repos/foo/log/extra", 404, "not found: /api/repos/foo/log/extra"},
      {"GET", "/api/repos/foo/other", 404, "not found: /api/repos/foo/other"},
      {"POST", "/api/tools/x/y/invoke", 404, "not found: /api/tools/x/y/invoke"},
      {"DELETE", "/api/nothing", 404, "not found: /api/nothing"},
      {"POST", "/api/nothing", 404, "not found: /api/nothing"},
      {"GET", "/api/repos/a/b/log", 404, "not found: /api/repos/a/b/log"},
      {"GET", "/api/repos//log", 404, "no such repo: "},
      {"GET", "/api/repos/..", 404, "no such repo: .."},
      {"GET", "/api/Repos/foo", 404, "not found: /api/Repos/foo"},
      {"POST", "/api/repos/foo/log", 405, "method POST not allowed"},
      {"GET", "/api/repos/foo/forget", 405, "method GET not allowed"},
      {"POST", "/api/repos/foo/forget", 404, "no such repo: foo"},
      {"POST", "/api/repos/foo/reindex", 404, "no such repo: foo"},
      {"POST", "/api/tools/searchCode/invoke", 400, "missing required parameter 'query'"},
      {"POST", "/api/tools/nothing/invoke", 404, "no such tool: nothing"},
      {"GET", "/api/tools/searchCode/invoke", 405, "method GET not allowed"},
      {"POST", "/api/tools/searchCode", 404, "not found: /api/tools/searchCode"},
      {"POST", "/api/repos/index", 400, "body must include a string 'path'"},
  };
  ::testing::internal::CaptureStderr();  // the 500s report themselves there
  for (const Case& c : cases) {
    Response r = api_.dispatch(c.method, c.path, {}, Json::object());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Comparing the whole payload also proves that an error answer carries no second key.
    EXPECT_EQ(r.payload, Json({{"error", c.error}})) << c.method << " " << c.path;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(registry_db())) << "looking a slug up must not create the registry";
  EXPECT_EQ(get("/api/graph").status, 200) << "the graph works without the server module";
}

TEST_F(Api, UnexpectedFailuresAreReportedOnStandardErrorRefusalsAreNot) {
  ::testing::internal::CaptureStderr();
  // All required arguments are present, so the call passes the argument check and fails inside the
  // tool because `ghost` is not registered. An exception from there becomes a 500.
  Response failed = api_.dispatch("POST", "/api/tools/findReferences/invoke", {},
                                  {{"repo", "ghost"}, {"path", "a.ts"}, {"line", 0}, {"character", 0}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  // The line names method, path, exception type and the same message that the client receives.
  EXPECT_EQ(err, "dashboard: POST /api/tools/findReferences/invoke: InvalidArgumentError: " + error_of(failed) + "\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("/api/repos/none/log").status, 404);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Api, UnknownSlugIsRefusedBeforeTheHandlerLooksAtAnything) {
  register_repo("known", dir_.path());
  // A bad offset would be a 400, as the last check shows for a known slug, so getting the slug
  // error here proves which check comes first.
  EXPECT_EQ(error_of(get("/api/repos/other/log", {{"offset", {"x"}}})), "no such repo: other");
  EXPECT_EQ(error_of(get("/api/repos/other/file", {{"p", {"/etc/passwd"}}})), "no such repo: other");
  EXPECT_EQ(get("/api/repos/known/log", {{"offset", {"x"}}}).status, 400);
}

// --- dependency graph --------------------------------------------------------

void make_graph_tables(const fs::path& db, bool with_edges) {
  sqlite::Connection c(db);
  c.exec("CREATE TABLE packages (id INTEGER PRIMARY KEY, repo TEXT NOT NULL, name TEXT NOT NULL, manager TEXT)");
  // Leaving this table out gives a registry with packages but no edges, which the graph has to
  // cope with.
  if (with_edges) c.exec("CREATE TABLE edges (from_package_id INTEGER, to_package_id INTEGER)");
}

TEST_F(Api, GraphWithoutRegistryOrTablesIsEmpty) {
  // Three states give this same answer: no registry file, a registry without graph tables, and
  // packages without edges.
  const Json empty = {{"nodes", Json::array()}, {"edges", Json::array()}};
  EXPECT_EQ(get("/api/graph").payload, empty);
  EXPECT_FALSE(fs::exists(registry_db()));

  register_repo("a", dir_.path());  // the registry's own tables only
  EXPECT_EQ(get("/api/graph").payload, empty);

  make_graph_tables(registry_db(), /*with_edges=*/false);
  sqlite::Connection(registry_db()).exec("INSERT INTO packages VALUES (1, 'a', 'left-pad', 'npm')");
  EXPECT_EQ(get("/api/graph").payload, empty) << "a missing edges table discards the nodes too";
}

TEST_F(Api, GraphSendsStoredRowsUnchanged) {
  make_graph_tables(registry_db(), /*with_edges=*/true);
  sqlite::Connection c(registry_db());
  // Package 99 does not exist, yet its edge is sent; the view does not filter. The manager column
  // is stored but left out of the answer.
  c.exec(
      "INSERT INTO packages VALUES (1, 'app', 'app', 'npm'), (2, '', 'left-pad', 'npm');"
      "INSERT INTO edges VALUES (1, 2), (1, 99);");
  Response r = get("/api/graph");
  ASSERT_EQ(r.status, 200);
  // The text comparison also fixes the order of the keys, which a client sees as they were
  // inserted.
  EXPECT_EQ(r.payload.dump(), R"({"nodes":[{"id":1,"repo":"app","name":"app"},{"id":2,"repo":"","name":"left-pad"}],)"
                              R"("edges":[{"from":1,"to":2},{"from":1,"to":99}]})");
}

// A graph file an older release wrote: `packages` without the columns this
// release adds, and ids of another type than this release stores. The view
// reads only the columns it sends and sends each value as stored.
TEST_F(Api, GraphOfAnOlderRegistrySendsItsValuesAsStored) {
  {
    sqlite::Connection c(registry_db());
    // Columns without a declared type keep the type of each value, so the table can hold a text id
    // next to a real one. The text '3' must therefore come out as a string and not match the
    // number 3.
    c.exec(
        "CREATE TABLE packages (id, repo, name);"
        "CREATE TABLE edges (from_package_id, to_package_id);"
        "INSERT INTO packages VALUES ('p1', 'app', 'app'), (2.5, NULL, 'left-pad'), (3, 'lib', 7);"
        "INSERT INTO edges VALUES ('p1', 2.5), ('p1', '3');");
  }
  Response r = get("/api/graph");
  ASSERT_EQ(r.status, 200) << error_of(r);
  EXPECT_EQ(r.payload.dump(),
            R"({"nodes":[{"id":"p1","repo":"app","name":"app"},{"id":2.5,"repo":null,"name":"left-pad"},)"
            R"({"id":3,"repo":"lib","name":7}],"edges":[{"from":"p1","to":2.5},{"from":"p1","to":"3"}]})");
}

TEST_F(Api, GraphOpensADataDirectoryWithUriCharactersReadOnly) {
  fs::path odd = dir_.path() / "da?ta#1%20";
  fs::create_directories(odd);
  ScopedEnv env("VORLAN_DATA_DIR", odd.string());
  make_graph_tables(odd / "registry.db", true);
  // The temporary connection closes at the end of this statement, so the row is in the file before
  // write permission is taken away.
  sqlite::Connection(odd / "registry.db").exec("INSERT INTO packages VALUES (7, 'r', 'n', 'm')");
  ::chmod((odd / "registry.db").c_str(), 0444);
  // The handlers read the tool service's data directory.
  server::Service service({.data_root = odd});
  DashboardApi api(service);
  Response r = api.dispatch("GET", "/api/graph", {}, Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.payload["nodes"].size(), 1u);
}

TEST_F(Api, GraphOfADamagedRegistryIsA500) {
  // These bytes are no SQLite header. Unlike a missing table, which counts as an empty graph, an
  // unreadable file must be reported as a failure.
  put_file(registry_db(), std::string(4096, 'x'));
  ::testing::internal::CaptureStderr();
  Response r = get("/api/graph");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(error_of(r).find("not a database"), std::string::npos) << error_of(r);
}

// --- log tail ------------------------------------------------------------------

class LogTail : public Api {
 protected:
  // The base SetUp has to run first, because the registry file needs its directory. Without the
  // registered slug each poll would end in a 404.
  void SetUp() override {
    Api::SetUp();
    register_repo("app", dir_.path());
  }
  Response poll(const std::string& offset) const {
    Query q;
    // An empty offset leaves the parameter out, as a client's first poll would.
    if (!offset.empty()) q["offset"] = {offset};
    return get("/api/repos/app/log", q);
  }
  // Builds the expected answer: `nextOffset` is where the next poll goes on, and `size` is the
  // length of the whole file; both count bytes.
  static Json tail(const std::string& chunk, std::int64_t next, std::int64_t size) {
    return {{"chunk", chunk}, {"nextOffset", next}, {"size", size}};
  }
};

TEST_F(LogTail, PollsAdvanceByChunksUpToTheSize) {
  std::string log;
  // Numbered lines make every part of the log different, so a chunk read from the wrong place
  // would not compare equal.
  for (int i = 0; log.size() < 100000; ++i) log += "line " + std::to_string(i) + "\n";
  log.resize(100000);
  put_file(config::index_log("app"), log);
  // One answer holds at most 64000 bytes, so 100000 bytes take two polls: 0 to 64000, then 64000
  // to 100000. A third poll gets an empty chunk and the same offset back.
  EXPECT_EQ(poll("").payload, tail(log.substr(0, 64000), 64000, 100000));
  EXPECT_EQ(poll("64000").payload, tail(log.substr(64000), 100000, 100000));
  EXPECT_EQ(poll("100000").payload, tail("", 100000, 100000));
  // An offset past the end comes back as the current size, so the client goes on from the new end
  // and does not wait for the log to grow to 250000.
  EXPECT_EQ(poll("250000").payload, tail("", 100000, 100000)) << "a log replaced by a shorter one";
  // Blanks around the number are ignored and a negative offset reads from the start.
  EXPECT_EQ(poll(" -5 ").payload, poll("0").payload);
  // Too many digits for 64 bits are no error; the value is treated like any other offset past the
  // end.
  EXPECT_EQ(poll("99999999999999999999999").payload, tail("", 100000, 100000));
}

TEST_F(LogTail, MissingLogBadOffsetAndUndecodableBytes) {
  // A log that does not exist yet is an empty one, and the offset goes back to 0 so that its first
  // bytes are not skipped later.
  EXPECT_EQ(poll("10").payload, tail("", 0, 0));
  put_file(config::index_log("app"), "ok \xff\xfe end");
  // Offsets count the bytes of the file and not those of the decoded text: the log has 3 + 2 + 4 =
  // 9 bytes, while the chunk grows to 13 because each bad byte becomes a three-byte U+FFFD.
  EXPECT_EQ(poll("").payload, tail("ok " + FFFD + FFFD + " end", 9, 9));
  Response bad = poll("ten");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "offset must be an integer");
}

// --- file viewer ---------------------------------------------------------------

class FileViewer : public Api {
 protected:
  // The repository is a directory below the temporary one, which leaves room beside it for files
  // that lie outside its root.
  void SetUp() override {
    Api::SetUp();
    fs::create_directories(repo());
    register_repo("app", repo());
  }
  fs::path repo() const { return dir_.path() / "repo"; }
  Response view(const std::string& p, const std::optional<std::string>& start = {},
                const std::optional<std::string>& end = {}) const {
    Query q{{"p", {p}}};
    // An empty path drops the parameter, so the case with an empty string tests a request without
    // `p`.
    if (p.empty()) q.erase("p");
    if (start) q["start"] = {*start};
    if (end) q["end"] = {*end};
    return get("/api/repos/app/file", q);
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    // Both ends are included, and a start above the end gives an empty list.
    for (int i = from; i <= to; ++i) v.push_back("line " + std::to_string(i));
    return v;
  }
};

TEST_F(FileViewer, RefusesPathsThatCouldLeaveTheRepository) {
  fs::path outside = dir_.path() / "outside";
  put_file(outside / "secret.txt", "secret\n");
  // The sibling's name begins with the root's own name. Comparing the two paths as plain text
  // prefixes would take `repo-sibling/f.txt` for a file inside `repo`.
  put_file(dir_.path() / "repo-sibling" / "f.txt", "sibling\n");
  fs::create_directory_symlink(outside, repo() / "out");
  fs::create_symlink(outside / "secret.txt", repo() / "secret-link.txt");
  fs::create_directory_symlink("../repo-sibling", repo() / "sib");
  struct Case {
    std::string p;
    int status;
    std::string error;
  };
  // There are two kinds of refusal. Absolute paths, `..` and NUL bytes are refused by their text
  // as invalid; the links look harmless and are refused once they resolve to a place outside the
  // root. The invalid path is quoted as Python would do it: double quotes when it holds a single
  // quote, and `\x00` for the NUL, which the explicit length of 3 keeps in the string.
  const std::vector<Case> cases = {
      {"", 400, "invalid path ''"},
      {"/etc/passwd", 400, "invalid path '/etc/passwd'"},
      {"a/../../outside/secret.txt", 400, "invalid path 'a/../../outside/secret.txt'"},
      {"..", 400, "invalid path '..'"},
      {"/it's", 400, "invalid path \"/it's\""},
      {std::string("a\0b", 3), 400, "invalid path 'a\\x00b'"},
      {"out/secret.txt", 400, "path escapes repo root: out/secret.txt"},
      {"secret-link.txt", 400, "path escapes repo root: secret-link.txt"},
      {"sib/f.txt", 400, "path escapes repo root: sib/f.txt"},
  };
  for (const Case& c : cases) {
    Response r = view(c.p);
    EXPECT_EQ(r.status, c.status) << c.p;
    EXPECT_EQ(error_of(r), c.error) << c.p;
  }
}

TEST_F(FileViewer, DirectoriesAndMissingFilesAre404BeforeLineNumbersAreRead) {
  fs::create_directories(repo() / "src");
  // The link points to a missing name inside the repository, so it does not count as an escape but
  // as a missing file.
  fs::create_symlink(repo() / "gone", repo() / "broken");
  for (const std::string p : {"src", "missing.txt", "broken", "."}) {
    // Both line numbers are unusable here, yet the answer is 404: the file is looked up before
    // they are parsed.
    Response r = view(p, "x", "y");
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(error_of(r), "no such file: " + p);
  }
  put_file(repo() / "a.txt", "a\n");
  EXPECT_EQ(error_of(view("a.txt", "one")), "start/end must be integers");
  EXPECT_EQ(error_of(view("a.txt", "1", "2.5")), "start/end must be integers");
}

TEST_F(FileViewer, WindowsOfLines) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + "\n";
  put_file(repo() / "src" / "big.txt", text);
  struct Case {
    std::optional<std::string> start, end;
    std::int64_t want_start, want_end;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1, 201, numbered(1, 201)},
      {"10", {}, 10, 210, numbered(10, 210)},
      {"0", "3", 0, 3, numbered(1, 3)},
      {"-4", "2", -4, 2, numbered(1, 2)},
      {"5", "4", 5, 4, {}},
      {"998", "5000", 998, 5000, numbered(998, 1000)},
      {"1001", {}, 1001, 1201, {}},
  };
  for (const Case& c : cases) {
    Response r = view("src/big.txt", c.start, c.end);
    ASSERT_EQ(r.status, 200) << r.payload.dump();
    EXPECT_EQ(r.payload, Json({{"path", "src/big.txt"}, {"start", c.want_start}, {"end", c.want_end}, {"lines", c.lines}}))
        << c.start.value_or("-") << ".." << c.end.value_or("-");
  }
}

TEST_F(FileViewer, LineEndsAndUndecodableBytes) {
  put_file(repo() / "crlf.txt", "one\r\ntwo\rthree\n\nfive\xff");
  Response r = view("./crlf.txt");
  EXPECT_EQ(r.payload["path"], "./crlf.txt") << "the path is sent back as received";
  // CRLF, a lone CR and LF each end one line, the blank line is kept, and the bad byte at the end
  // becomes U+FFFD.
  EXPECT_EQ(r.payload["lines"], Json({"one", "two", "three", "", "five" + FFFD}));
  // A CRLF split across the reader's buffer boundary still ends one line.
  std::string long_line(64 * 1024 - 1, 'x');
  // The CR is the last byte of the first 64 KiB and the LF the first byte after it. A reader that
  // forgot the CR between two buffers would report an extra empty line here.
  put_file(repo() / "boundary.txt", long_line + "\r\nnext\n");
  EXPECT_EQ(view("boundary.txt").payload["lines"], Json({long_line, "next"}));
}

// What no code viewer shows is cut, and the answer says where and at which
// limit: a view used to hold every selected line whole, so one line of a
// large file took the file's size several times over (and a sparse file of
// gigabytes ran out of memory).
TEST_F(FileViewer, LongLinesLargeViewsAndHugeFilesAreCutWithTheLimitSaid) {
  // The expected texts are built from the viewer's own constants, so a changed limit does not
  // break the cases that depend on it alone.
  const std::size_t line_limit = VIEW_LINE_BYTES;
  put_file(repo() / "one-line.min.js", std::string(3 << 20, 'x'));
  // A two-byte character across the line limit is left out whole.
  put_file(repo() / "accent.txt", std::string(line_limit - 1, 'a') + "\xc3\xa9" + std::string(10, 'b') + "\nnext\n");
  std::string wide;
  // Every line stays below the line limit, so what cuts this view is the total of its text.
  for (int i = 0; i < 40; ++i) wide += std::string(40 * 1024, 'y') + "\n";
  put_file(repo() / "wide.txt", wide);
  {
    // Mostly a hole: a long line of NUL bytes past the bytes the viewer reads.
    FileDescriptor fd(::open((repo() / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "head\n", 5), 5);
    ASSERT_EQ(::pwrite(fd.get(), "\ntail\n", 6, VIEW_READ_BYTES + (16 << 20)), 6);
  }
  const Json cut_js = {std::string(line_limit, 'x')};
  const Json wide_lines = Json(std::vector<std::string>(25, std::string(40 * 1024, 'y')));
  struct Case {
    std::string path, start, end;
    Json extra;  // the keys after "lines"
    Json lines;
  };
  // The extra keys appear only when a limit was met: `cutLines` lists the shortened lines by
  // number, and `nextLine` says where to go on. The second request for wide.txt fits whole and has
  // none of them.
  const std::vector<Case> cases = {
      {"one-line.min.js", "1", "2", {{"cutLines", Json::array({1})}, {"lineLimit", line_limit}}, cut_js},
      {"accent.txt", "1", "2", {{"cutLines", Json::array({1})}, {"lineLimit", line_limit}},
       {std::string(line_limit - 1, 'a'), "next"}},
      // 25 lines of 40 KiB fill the view's text; the view goes on from line 26.
      {"wide.txt", "1", "40", {{"nextLine", 26}, {"textLimit", VIEW_TEXT_BYTES}}, wide_lines},
      {"wide.txt", "26", "27", Json::object(), {std::string(40 * 1024, 'y'), std::string(40 * 1024, 'y')}},
      // The line that runs past the bytes read is given as far as it was read.
      {"sparse.bin", "1", "3", {{"cutLines", Json::array({2})}, {"lineLimit", line_limit}, {"readLimit", VIEW_READ_BYTES}},
       {"head", std::string(line_limit, '\0')}},
      {"sparse.bin", "3", "3", {{"readLimit", VIEW_READ_BYTES}}, Json::array()},
  };
  for (const Case& c : cases) {
    Response r = view(c.path, c.start, c.end);
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.payload.dump().substr(0, 200);
    Json want = {{"path", c.path}, {"start", std::stoll(c.start)}, {"end", std::stoll(c.end)}, {"lines", c.lines}};
    // The extra keys are added after `lines`, in the order in which the table gives them.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) want[it.key()] = it.value();
    // Compared whole but reported short: the lines are long.
    EXPECT_TRUE(r.payload == want) << c.path << " " << c.start << ".." << c.end << ": "
                                   << r.payload.dump().substr(0, 300);
  }
}

TEST_F(FileViewer, RepositoryReachedThroughASymbolicLink) {
  put_file(repo() / "a.txt", "a\n");
  // The root has to be resolved like the file. If only the file were, a.txt would resolve to a
  // path under `repo` and seem to lie outside `repo-link`.
  fs::create_directory_symlink(repo(), dir_.path() / "repo-link");
  register_repo("linked", dir_.path() / "repo-link");
  Response r = get("/api/repos/linked/file", {{"p", {"a.txt"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.payload["lines"], Json({"a"}));
}

// --- overview, cards and detail ----------------------------------------------

TEST_F(Api, OverviewAndListOfAFreshDataDirectory) {
  put_file(data() / "scip" / "local" / "a" / "head" / ".hidden", std::string(10, 'x'));
  put_file(data() / ".zoekt" / "a_v16.00000.zoekt", std::string(100, 'x'));
  put_file(data() / "lancedb" / "a.lance" / "d" / "f", std::string(1000, 'x'));
  put_file(data() / "elsewhere.txt", std::string(5000, 'x'));
  Response o = get("/api/overview");
  ASSERT_EQ(o.status, 200) << o.payload.dump();
  // The version is copied from the answer because its value is not fixed here; its type is checked
  // below. The size is 10 + 100 + 1000 = 1110, so hidden files count, while the 5000 bytes outside
  // the three index directories do not.
  EXPECT_EQ(o.payload, Json({{"version", o.payload["version"]}, {"dataDir", data().string()}, {"zoektBase", nullptr},
                             {"zoektRunning", false}, {"repos", 0}, {"diskBytes", 1110}}));
  EXPECT_TRUE(o.payload["version"].is_string());
  EXPECT_EQ(get("/api/repos").payload, Json({{"repos", Json::array()}}));
  EXPECT_FALSE(fs::exists(registry_db()));
}

TEST_F(Api, StorageCountsExactlyTheSlugsFiles) {
  put_file(config::index_dir("app") / "index-c-g.db", std::string(7, 'x'));
  put_file(config::index_dir("app") / ".current.tmp-1", "n");
  fs::path z = config::zoekt_dir();
  put_file(z / "app_v16.00000.zoekt", std::string(100, 'x'));
  put_file(z / "app_v16.00000.zoekt.1234.tmp", std::string(20, 'x'));
  put_file(z / "app_v2_v16.00000.zoekt", std::string(3000, 'x'));  // slug app_v2's shard
  put_file(z / "app.txt", std::string(3000, 'x'));
  put_file(z / "sub" / "app_v16.00000.zoekt", std::string(3000, 'x'));
  put_file(config::lancedb_dir() / "app.lance" / "data", std::string(400, 'x'));
  // The index directory gives 7 + 1 = 8 bytes, temporary file included. The shard and its
  // unfinished copy give 100 + 20 = 120, while the shard in the subdirectory and the file without
  // a shard name are left out. With 400 for the table the total is 528.
  EXPECT_EQ(storage_sizes("app", std::nullopt), Json({{"scip", 8}, {"zoekt", 120}, {"lance", 400}, {"total", 528}}));
  EXPECT_EQ(storage_sizes("none", std::nullopt), Json({{"scip", 0}, {"zoekt", 0}, {"lance", 0}, {"total", 0}}));
}

TEST_F(Api, CardsAndDetailOfARepositoryWithoutAnIndex) {
  fs::path repo = dir_.path() / "repo";
  fs::create_directories(repo);
  register_repo("app", repo);
  Response list = get("/api/repos");
  ASSERT_EQ(list.status, 200) << list.payload.dump();
  ASSERT_EQ(list.payload["repos"].size(), 1u);
  const Json& card = list.payload["repos"][0];
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this check fixes the order of the card's keys as well as
  // their names.
  for (auto it = card.begin(); it != card.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "path", "language", "status", "scipState", "scipEnabled",
                                            "semanticIndexedAt", "semanticDeclined", "lastIndexed", "freshness",
                                            "indexing", "recovery", "storageBytes", "failure"}));
  EXPECT_EQ(card["failure"], nullptr);
  // Without an index there is no commit to compare with, so `stale` is null and not false: nothing
  // is known either way.
  EXPECT_EQ(card["freshness"], Json({{"commit", nullptr}, {"freshness", "not-indexed"}, {"stale", nullptr},
                                     {"generation", nullptr}}));
  EXPECT_EQ(card["indexing"], nullptr);
  EXPECT_EQ(card["semanticIndexedAt"], nullptr);
  EXPECT_TRUE(card["lastIndexed"].is_string());
  EXPECT_EQ(get("/api/overview").payload["repos"], 1);

  Response d = get("/api/repos/app");
  ASSERT_EQ(d.status, 200) << d.payload.dump();
  EXPECT_EQ(d.payload["snapshots"], Json::array());
  // A registered repository without an index still has a detail page, with empty lists in place of
  // an error.
  EXPECT_EQ(d.payload["capabilities"]["indexed"], false);
  EXPECT_EQ(d.payload["graph"], Json({{"dependsOn", Json::array()}, {"dependedOnBy", Json::array()}}));
  EXPECT_EQ(d.payload["logPath"], config::index_log("app").string());
}

TEST_F(Api, DetailListsSnapshotsOldestFirstAndGraphNeighbours) {
  register_repo("app", dir_.path());
  fs::path dir = config::index_dir("app");
  fs::create_directories(dir);
  for (const char* name : {"index-b-2.db", "index-a-1.db"})
    sqlite::Connection(dir / name).exec("CREATE TABLE t (x)");
  put_file(dir / "index-a-1.metadata.json", "{}");
  // This file names the snapshot in use; the newline after the name must not stop it from
  // matching.
  put_file(dir / "current", "index-b-2.db\n");
  auto t = fs::file_time_type::clock::now();
  // The times are set by hand, an hour apart, because two files made in quick succession could
  // share one timestamp and leave their order open.
  fs::last_write_time(dir / "index-a-1.db", t - std::chrono::hours(1));
  fs::last_write_time(dir / "index-b-2.db", t);
  make_graph_tables(registry_db(), true);
  sqlite::Connection(registry_db())
      .exec(
          "INSERT INTO packages VALUES (1, 'app', 'main', 'm'), (2, 'core', 'parser', 'm'), (3, 'core', 'lexer', 'm'),"
          " (4, 'tool', 'cli', 'm');"
          "INSERT INTO edges VALUES (1, 2), (1, 3), (1, 3), (4, 1), (1, 77), (78, 1);");
  ::testing::internal::CaptureStderr();
  Response d = get("/api/repos/app");
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.status, 200) << d.payload.dump();
  const Json& snaps = d.payload["snapshots"];
  // The metadata file beside the databases is not a snapshot, so two entries are expected and not
  // three.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["name"], "index-a-1.db");
  EXPECT_EQ(snaps[0]["bytes"], fs::file_size(dir / "index-a-1.db"));
  EXPECT_EQ(snaps[0]["current"], false);
  EXPECT_EQ(snaps[1]["name"], "index-b-2.db");
  EXPECT_EQ(snaps[1]["current"], true);
  EXPECT_LT(snaps[0]["mtime"].get<double>(), snaps[1]["mtime"].get<double>());
  // Neighbours are shown as `repo:name`, sorted. The edge from 1 to 3 is stored twice but listed
  // once, and the edges to 77 and from 78 are dropped because those packages have no row. The
  // graph view, in contrast, sends such edges.
  EXPECT_EQ(d.payload["graph"], Json({{"dependsOn", {"core:lexer", "core:parser"}}, {"dependedOnBy", {"tool:cli"}}}));
}

TEST_F(Api, IndexActionRefusesUnusableBodies) {
  fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  // A missing path, an empty one and one of the wrong type get the same answer.
  for (const Json& body : {Json::object(), Json{{"path", ""}}, Json{{"path", 5}}}) {
    Response r = api_.dispatch("POST", "/api/repos/index", {}, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "body must include a string 'path'");
  }
  // The directory exists but is no git work tree, which is the caller's mistake and so a 400, not
  // a 500.
  Response r = api_.dispatch("POST", "/api/repos/index", {}, {{"path", plain.string()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(error_of(r).find("git"), std::string::npos) << error_of(r);
  EXPECT_EQ(error_of(api_.dispatch("POST", "/api/repos/ghost/reindex", {}, Json::object())), "no such repo: ghost");
}

// --- tool console and semantic gate -------------------------------------------

TEST_F(Api, ToolCatalogListsTheTenToolsWithTheirParameters) {
  Response r = get("/api/tools");
  ASSERT_EQ(r.status, 200) << r.payload.dump();
  std::vector<std::string> names;
  for (const Json& t : r.payload["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"documentSymbols", "goToDefinition", "findReferences", "callHierarchy",
                                             "typeHierarchy", "getIndexStatus", "searchCode", "semanticSearch",
                                             "blastRadius", "indexRepo"}));
  // The positions used here rest on the list checked above: 5 is getIndexStatus, 6 is searchCode
  // and 9 is indexRepo.
  const Json& status = r.payload["tools"][5];
  EXPECT_EQ(status["params"], Json::parse(R"([{"name": "repo", "type": "str", "required": true, "default": null},
      {"name": "repo_path", "type": "str", "required": false, "default": null}])"));
  EXPECT_EQ(r.payload["tools"][6]["params"][2], Json({{"name", "limit"}, {"type", "int"}, {"required", false}, {"default", 50}}));
  EXPECT_EQ(r.payload["tools"][9]["params"][1]["type"], "Optional[bool]");
  for (const Json& t : r.payload["tools"]) {
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t["name"];
    // A description has to fit on one line, so a line break in it is refused.
    EXPECT_EQ(t["description"].get<std::string>().find('\n'), std::string::npos) << t["name"];
  }
}

TEST_F(Api, ToolInvocationChecksItsArguments) {
  auto invoke = [&](const std::string& tool, const Json& body) {
    return api_.dispatch("POST", "/api/tools/" + tool + "/invoke", {}, body);
  };
  EXPECT_EQ(error_of(invoke("goToDefinition", {{"line", 1}})), "missing required parameter 'repo'");
  ::testing::internal::CaptureStderr();
  // The unknown argument `extra` is not what fails here: the error speaks of the repository, and
  // the last call below succeeds in spite of its `ignored` key.
  Response unregistered = invoke("getIndexStatus", {{"repo", "ghost"}, {"extra", true}});
  Response later = invoke("findReferences", {{"repo", "r"}, {"path", "p"}, {"line", 0}, {"character", 0}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unregistered.status, 500);
  EXPECT_EQ(error_of(unregistered), "repo ghost is not registered; give its path or run: vorlan index <path>");
  EXPECT_EQ(error_of(later), "repo 'r' is not registered; index it first: vorlan index <path>");

  fs::path repo = dir_.path() / "repo";
  fs::create_directories(repo);
  // With `repo_path` given, the status of a repository that was never registered can be asked for;
  // it is simply not indexed.
  Response status = invoke("getIndexStatus", {{"repo", "app"}, {"repo_path", repo.string()}, {"ignored", 1}});
  ASSERT_EQ(status.status, 200) << status.payload.dump();
  EXPECT_EQ(status.payload["result"]["indexed"], false);
  EXPECT_TRUE(status.payload["elapsedMs"].is_number());
}

TEST(SemanticGate, OneCallAtATimeAndABoundedWait) {
  SemanticWorker worker;
  std::promise<void> release;
  // The call copies this shared future, so it has its own handle to wait on after the timed-out
  // request has returned.
  std::shared_future<void> released = release.get_future().share();
  // A call that outlives its requester keeps the gate until it ends.
  EXPECT_EQ(testing::error_text<DashboardError>([&] {
              worker.call([released] {
                released.wait();
                return Json("late");
              }, std::chrono::milliseconds(50));
            }),
            "semantic search timed out \xe2\x80\x94 the embedding model is still loading; retry shortly");
  // The first call is still waiting for `release`, so the gate is taken and the second caller is
  // turned away.
  EXPECT_EQ(testing::error_text<DashboardError>([&] { worker.call([] { return Json(1); }); }),
            "semantic search is busy \xe2\x80\x94 an embedding query is already in flight; retry in a moment");
  release.set_value();
  Json value;
  // The abandoned call ends at a time of its own after `set_value`, so the gate may stay busy for
  // a moment. Up to 200 tries with 10 ms between them allow it about two seconds.
  for (int i = 0; i < 200; ++i) {
    try {
      value = worker.call([] { return Json("ok"); });
      break;
    } catch (const DashboardError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The abandoned call returned `late`; a later caller must get its own result and not that one.
  EXPECT_EQ(value, "ok");
  // The gate is free again before the caller has the answer: back-to-back calls are never busy.
  int busy = 0;
  // A gate freed slightly after the answer would show up only now and then, so a few calls would
  // not be enough to notice it.
  for (int i = 0; i < 20000; ++i) {
    try {
      worker.call([i] { return Json(i); });
    } catch (const DashboardError&) {
      ++busy;
    }
  }
  EXPECT_EQ(busy, 0);
  // The exception crosses from the worker to the caller with its own type, so a tool error is not
  // mistaken for a busy or timed-out gate.
  EXPECT_EQ(testing::error_text<InvalidArgumentError>([&] {
              worker.call([]() -> Json { throw InvalidArgumentError("no semantic index for app"); });
            }),
            "no semantic index for app")
      << "the call's own error reaches the caller unchanged";
}

// --- removal ---------------------------------------------------------------------

// Every handler reads the data directory of the tool service it was given;
// the environment may name another one, which is neither read nor made.
TEST_F(Api, HandlersReadTheServicesDataDirectoryNotTheEnvironments) {
  fs::path repo = dir_.path() / "repo";
  put_file(repo / "a.txt", "one\ntwo\n");
  register_repo("app", repo);
  put_file(config::index_log("app", data()), "indexing app\n");
  put_file(config::index_dir("app", data()) / "index-c-g.db", std::string(7, 'x'));
  {
    sqlite::Connection c(registry_db());
    c.exec("CREATE TABLE packages (id INTEGER PRIMARY KEY, repo TEXT NOT NULL, name TEXT NOT NULL, manager TEXT);"
           "CREATE TABLE edges (from_package_id INTEGER, to_package_id INTEGER);"
           "INSERT INTO packages VALUES (1, 'app', 'app', 'npm');");
  }
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // The variable changes only after the data is in place. From here on a config function called
  // without a root would name `elsewhere`, so the handlers have to pass the service's directory
  // on.
  ScopedEnv env("VORLAN_DATA_DIR", elsewhere.string());

  Response overview = get("/api/overview");
  EXPECT_EQ(overview.payload["dataDir"], data().string());
  EXPECT_EQ(overview.payload["repos"], 1);
  // These are the 7 bytes of the index file alone; the log and the registry are not counted.
  EXPECT_EQ(overview.payload["diskBytes"], 7);
  Response cards = get("/api/repos");
  ASSERT_EQ(cards.payload["repos"].size(), 1u) << cards.payload.dump();
  EXPECT_EQ(cards.payload["repos"][0]["storageBytes"]["scip"], 7);
  Response detail = get("/api/repos/app");
  ASSERT_EQ(detail.status, 200) << detail.payload.dump();
  EXPECT_EQ(detail.payload["logPath"], config::index_log("app", data()).string());
  EXPECT_EQ(detail.payload["snapshots"].size(), 1u);
  EXPECT_EQ(detail.payload["graph"], Json({{"dependsOn", Json::array()}, {"dependedOnBy", Json::array()}}));
  EXPECT_EQ(get("/api/repos/app/log").payload["chunk"], "indexing app\n");
  EXPECT_EQ(get("/api/repos/app/file", {{"p", {"a.txt"}}}).payload["lines"], Json({"one", "two"}));
  EXPECT_EQ(get("/api/graph").payload["nodes"].size(), 1u);
  // Removal comes last because it deletes what the earlier requests read.
  Response forgot = api_.dispatch("POST", "/api/repos/app/forget", {}, {{"confirm", "app"}});
  EXPECT_EQ(forgot.status, 200) << forgot.payload.dump();
  EXPECT_FALSE(registry::Registry(registry_db()).get("app")) << "removed from the service's registry";
  EXPECT_FALSE(fs::exists(config::index_dir("app", data())));
  EXPECT_FALSE(fs::exists(elsewhere)) << "nothing is read or made under the environment's directory";
}

TEST_F(Api, ForgetNeedsTheExactSlugAndTheBuildLock) {
  fs::path repo = dir_.path() / "repo";
  put_file(repo / "a.txt", "a\n");
  register_repo("app", repo);
  fs::create_directories(config::index_dir("app"));
  auto forget = [&](const Json& body) { return api_.dispatch("POST", "/api/repos/app/forget", {}, body); };
  // The comparison is exact: another case, a leading blank or a number in place of the text is
  // refused before anything is deleted.
  for (const Json& body : {Json::object(), Json{{"confirm", "APP"}}, Json{{"confirm", " app"}}, Json{{"confirm", 5}}}) {
    Response r = forget(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(error_of(r), "confirm must be the exact slug 'app'");
  }
  {
    // The lock is held until this block ends. Removing the index during a build would delete files
    // that the build is still writing.
    jobs::BuildLock held = jobs::build_lock("app");
    Response r = forget({{"confirm", "app"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(error_of(r), "another index is already running for 'app'");
  }
  EXPECT_TRUE(fs::exists(config::index_dir("app"))) << "a refused removal deletes nothing";
  Response done = forget({{"confirm", "app"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(dump_json(done.payload, {true, false, ", ", ": ", -1}), R"({"ok": true, "message": "forgot app"})");
  EXPECT_FALSE(fs::exists(config::index_dir("app")));
  EXPECT_TRUE(fs::exists(repo / "a.txt")) << "the work tree itself is left alone";
  // The registry row is gone as well, so a second request no longer finds the slug.
  EXPECT_EQ(error_of(forget({{"confirm", "app"}})), "no such repo: app");
}

// A removal that cannot delete part of the repository's data is no success:
// 500 with the path and the cause.
TEST_F(Api, ForgetThatCannotDeleteTheVectorTableIs500) {
  // The work tree is never created here, and the final removal still succeeds: forgetting does not
  // need it.
  register_repo("app", dir_.path() / "repo");
  const fs::path table = data() / "lancedb" / "app.lance";
  put_file(table / "rows.sqlite", "rows");
  Response r;
  {
    // The immutable flag stops deletion even for root, which plain permissions would not. It lasts
    // until the end of this block, so the second removal further down can succeed.
    vorlan::testing::Immutable pin(table);
    if (!pin.ok()) GTEST_SKIP() << "chattr +i is not available here";
    ::testing::internal::CaptureStderr();
    r = api_.dispatch("POST", "/api/repos/app/forget", {}, {{"confirm", "app"}});
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "forgetting app did not finish: cannot remove " + table.string() +
                             ": Operation not permitted. It stays registered until that is gone: run `vorlan forget "
                             "app` again to finish.");
  // Still listed, so the operator can finish it from here.
  Response again = api_.dispatch("POST", "/api/repos/app/forget", {}, {{"confirm", "app"}});
  EXPECT_EQ(again.status, 200);
  // The message tells this apart from an ordinary removal, because the first attempt had left
  // something behind.
  EXPECT_EQ(again.payload["message"], "forgot app (an earlier removal had left the vector table)");
}

// --- URL rules of the transport ----------------------------------------------

TEST(Url, TargetsSplitIntoPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  // Leading slashes shrink to one while those further in stay. The fragment is cut off first, so
  // in `/a#b?c` the question mark starts no query. Parameters after a semicolon are dropped from
  // the last segment but kept in an earlier one, as in `/a;b/c`.
  const std::vector<Case> cases = {
      {"/api/graph?x=1#frag", "/api/graph", "x=1"},
      {"/a#b?c", "/a", ""},
      {"//api//x", "/api//x", ""},
      {"///", "/", ""},
      {"http://127.0.0.1:6080/api/graph?q=1", "/api/graph", "q=1"},
      {"http://127.0.0.1:6080", "", ""},
      {"/api/repos/x/file;type=a?p=1", "/api/repos/x/file", "p=1"},
      {"/a;b/c", "/a;b/c", ""},
      {"app.js", "app.js", ""},
  };
  for (const Case& c : cases) {
    std::optional<http::Target> t = http::parse_target(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
  // A host with just one of the two square brackets is refused, whichever of them is missing.
  EXPECT_FALSE(http::parse_target("http://[::1/api/graph"));
  EXPECT_FALSE(http::parse_target("http://::1]/api/graph"));
}

TEST(Url, PercentDecodingAndQueries) {
  // In a path a plus sign is an ordinary character; in a query, as `a+b` below shows, it means a
  // blank.
  EXPECT_EQ(http::percent_decode("/api/repos/my%20repo+x"), "/api/repos/my repo+x");
  // Escapes without two hex digits are left as they are and are no error.
  EXPECT_EQ(http::percent_decode("%C3%A9%zz%4"), "\xc3\xa9%zz%4");
  EXPECT_EQ(http::percent_decode("a%FFb%C3"), "a" + FFFD + "b" + FFFD);
  // Repeated names collect their values in order. Names with an empty or missing value, `x` and
  // `flag`, are dropped, but an empty name with a value is kept.
  Query q = http::parse_query("q=a+b&q=c&x=&flag&=v&p=%2Fetc%2fpasswd");
  EXPECT_EQ(q, (Query{{"q", {"a b", "c"}}, {"", {"v"}}, {"p", {"/etc/passwd"}}}));
  EXPECT_EQ(http::latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

TEST(Url, DecimalIntegers) {
  EXPECT_EQ(parse_decimal(" +42 "), 42);
  EXPECT_EQ(parse_decimal("-7"), -7);
  // Too large a number is clamped to the int64 maximum, which is why a log offset with 23 digits
  // acts as one past the end.
  EXPECT_EQ(parse_decimal("99999999999999999999"), std::numeric_limits<std::int64_t>::max());
  for (const char* bad : {"", " ", "+", "1.5", "0x10", "1 2", "ten"}) EXPECT_FALSE(parse_decimal(bad)) << bad;
}

}  // namespace
}  // namespace vorlan::dashboard
