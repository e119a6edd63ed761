// The tool console and the unified search against the real dashboard, over a
// small TypeScript project indexed by the real `vorlan index` with the real
// scip-typescript, our scip converter, the Zoekt stand-ins and the semantic
// stage with a tiny embedding model that a loopback server plays the model hub
// for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "support/test_util.hpp"
#include "support/fake_hub.hpp"
#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/text.hpp"

namespace vorlan::dashboard {
namespace {

namespace fs = std::filesystem;
using testing::Dashboard;
using testing::exchange;
using testing::Reply;
using testing::request;
using vorlan::testing::GitRepo;
using vorlan::testing::run_cmd;

// Zero-based lines of src/shapes.ts and src/main.ts below.
const char* SHAPES =
    "export interface Shape {\n"                                 // 0
    "  area(): number;\n"                                        // 1
    "}\n"                                                        // 2
    "\n"                                                         // 3
    "export class Square implements Shape {\n"                   // 4
    "  constructor(private side: number) {}\n"                   // 5
    "  area(): number {\n"                                       // 6
    "    return this.side * this.side;\n"                        // 7
    "  }\n"                                                      // 8
    "}\n"                                                        // 9
    "\n"                                                         // 10
    "export function totalArea(shapes: Shape[]): number {\n"     // 11: totalArea at 16
    "  let sum = 0;\n"                                           // 12
    "  for (const s of shapes) sum += s.area();\n"               // 13
    "  return sum;\n"                                            // 14
    "}\n";
// The dash is written as its three UTF-8 bytes. The space after \x94 ends that escape, since a hex
// escape takes in every hex digit that follows it. The tests compare the whole string, so any
// change of wording in the dashboard shows up here.
const std::string BUSY =
    "semantic search is busy \xe2\x80\x94 an embedding query is already in flight; retry in a moment";
const std::string TIMED_OUT =
    "semantic search timed out \xe2\x80\x94 the embedding model is still loading; retry shortly";

const char* MAIN =
    "import { Square, totalArea } from './shapes';\n"            // 0
    "\n"                                                         // 1
    "function report(): string {\n"                              // 2
    "  return `total ${totalArea([new Square(2), new Square(3)])}`;\n"  // 3: totalArea at 18
    "}\n"
    "\n"
    "console.log(report());\n";

// PATH is searched from left to right, so a tool in the build directory wins over one of the same
// name in the dependencies or on the system.
std::string tool_path() {
  return vorlan::testing::build_bin().string() + ":" + vorlan::testing::deps_bin().string() + ":" +
         vorlan::testing::system_path();
}

// SetUpTestSuite and SetUp both ask this, and must agree: where the first builds nothing, the
// second has to skip the test before it touches the null fixtures.
bool scip_typescript_present() { return fs::exists(vorlan::testing::deps_bin() / "scip-typescript"); }

// The embedding model as the index run and the dashboard see it: the hub
// repository "org/tiny" fetched from `hub` into the hub cache `cache`.
std::map<std::string, std::string> model_env(const vorlan::testing::FakeHub& hub, const fs::path& cache) {
  // The index run and the dashboards get the same model and the same prefixes, so that a query is
  // embedded in the way the stored chunks were.
  return {{"VORLAN_EMBEDDING_MODEL", "org/tiny"},
          {"VORLAN_EMBEDDING_QUERY_PREFIX", ""},
          {"VORLAN_EMBEDDING_DOC_PREFIX", ""},
          {"VORLAN_SEMANTIC_EXTRA",
           (fs::path(VORLAN_BINARY_DIR) / "lib" / "vorlan" / "extras" / "libvorlan_semantic_extra.so").string()},
          {"HF_ENDPOINT", hub.endpoint()},
          {"HF_HUB_CACHE", cache.string()}};
}

// The repositories, the hub and the data directory are built once and shared by the whole suite,
// because indexing is the slow part; each test gets a dashboard of its own over them. What a test
// adds to the data directory stays there for the tests after it.
class ToolConsole : public ::testing::Test {
 protected:
  // The order matters: dir_ comes first because data() and the cache paths lie below it, the model
  // is written before the hub that serves it, and the hub exists before index(), whose environment
  // reads hub_->endpoint().
  static void SetUpTestSuite() {
    if (!scip_typescript_present()) return;
    dir_ = new TempDir("vorlan-dashboard-tools-");
    vorlan::testing::CmdResult model =
        run_cmd({(vorlan::testing::build_bin() / "write_tiny_model").string(), (dir_->path() / "model").string()});
    // A fatal assertion only leaves this function. slug_ then stays empty, which SetUp checks
    // before it starts a dashboard.
    ASSERT_EQ(model.status, 0) << model.out;
    hub_ = new vorlan::testing::FakeHub(dir_->path() / "model");
    repo_ = new GitRepo;
    repo_->write("tsconfig.json", R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true}, "include": ["src"]})");
    repo_->write("src/shapes.ts", SHAPES);
    repo_->write("src/main.ts", MAIN);
    // A C file lies outside what scip-typescript indexes, so its outline has to come from the
    // syntax provider even in the repository that has SCIP data.
    repo_->write("native/add.c", "int add(int a, int b) { return a + b; }\n");
    repo_->commit_all();
    plain_ = new GitRepo;
    plain_->write("src/lib.ts", "export function helper(): number {\n  return 1;\n}\n");
    plain_->commit_all();
    // One repository has both optional stages and the other has neither, so each tool can be tried
    // with its data and without it.
    slug_ = index(repo_->path(), {"--scip", "--semantic"});
    plain_slug_ = index(plain_->path(), {"--no-scip", "--no-semantic"});
  }
  // Deleted in the reverse order of creation, so the hub goes before the directory it serves the
  // model from. When the suite was skipped the pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete plain_;
    delete repo_;
    delete hub_;
    delete dir_;
  }
  // `vorlan index` run as a user would; the slug it printed.
  static std::string index(const fs::path& repo, const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {(vorlan::testing::build_bin() / "vorlan").string(), "index", repo.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // PATH is added again from dashboard_env() with the same value, so it makes no difference
    // which of the two entries wins.
    std::vector<std::string> env = {"VORLAN_DATA_DIR=" + data().string(), "PATH=" + tool_path()};
    for (const auto& [k, v] : dashboard_env()) env.push_back(k + "=" + v);
    vorlan::testing::CmdResult r = run_cmd(argv, {}, env);
    // A fatal ASSERT needs a function that returns void, so a failed run is only recorded here and
    // the caller gets whatever slug the output gave.
    EXPECT_EQ(r.status, 0) << r.out;
    std::size_t at = r.out.find("indexed ");
    // The slug is the rest of the line after "indexed ", which is 8 characters long. For "indexed
    // abc\n", at is 0 and the newline is at 11, so 11 - 0 - 8 = 3 characters are taken from offset
    // 8. Without a newline the count is huge and substr stops at the end of the text. Without the
    // marker the result is empty.
    return at == std::string::npos ? "" : std::string(strip(r.out.substr(at + 8, r.out.find('\n', at) - at - 8)));
  }
  static fs::path data() { return dir_->path() / "data"; }
  // The environment of the fixture's dashboards (the model already in the hub cache).
  static std::map<std::string, std::string> dashboard_env() {
    std::map<std::string, std::string> env = model_env(*hub_, dir_->path() / "hf-cache");
    env["PATH"] = tool_path();
    return env;
  }

  // The environment of a dashboard whose hub cache, `cache` below the
  // fixture's directory, is empty: its first embedding downloads the model.
  static std::map<std::string, std::string> cold_env(const std::string& cache) {
    // Only the cache directory differs from the warm environment. Each caller needs a name of its
    // own, because a cache that an earlier test filled would no longer start a download.
    std::map<std::string, std::string> env = dashboard_env();
    env["HF_HUB_CACHE"] = (dir_->path() / cache).string();
    return env;
  }
  // The hub holds its answers while this lives, and from its start counts
  // whether a download has begun.
  class HeldHub {
   public:
    // The count is taken before the hub is held, so requests from the index runs or from earlier
    // tests are not mistaken for the new download.
    HeldHub() : before_(hub_->requests().size()) { hub_->hold(); }
    // Releasing in the destructor also covers a test that leaves early through a failed ASSERT;
    // otherwise the shared hub would stay held for the tests that follow.
    ~HeldHub() { hub_->release(); }
    // A copy would release the hub when it died, while the original still counts on it being held.
    HeldHub(const HeldHub&) = delete;
    HeldHub& operator=(const HeldHub&) = delete;
    // Waits up to 30 s for a request to reach the hub.
    bool download_started() const {
      // 600 rounds of 50 ms make the 30 s. The count is read once more after the loop, so a
      // request that arrives during the last sleep still counts.
      for (int i = 0; i < 600 && hub_->requests().size() == before_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return hub_->requests().size() > before_;
    }

   private:
    std::size_t before_;
  };

  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, but TearDown still
    // runs, which is why it looks at dash_ first.
    if (!scip_typescript_present())
      GTEST_SKIP() << "scip-typescript is not in deps/node_modules/.bin: run ./setup.sh --deps-only";
    ASSERT_FALSE(slug_.empty());
    dash_ = std::make_unique<Dashboard>(data(), testing::free_port(), std::vector<std::string>{"--no-open"},
                                        dashboard_env());
    ASSERT_FALSE(dash_->banner().empty()) << dash_->err();
  }
  // Ctrl+C, so that the dashboard stops the lexical service it started.
  void TearDown() override {
    // dash_ is null after a skip, and also when a test has stopped its dashboard itself and reset
    // the pointer. The exit status is checked for every test, so a dashboard that crashed or did
    // not shut down properly fails the test that used it.
    if (dash_) EXPECT_EQ(dash_->stop(), 0) << dash_->err();
  }

  // A call of `tool` on the dashboard at `port` (the test's own by default).
  Reply invoke(const std::string& tool, const Json& body, int port = 0) const {
    // 0 stands for the test's own dashboard, because a default argument cannot read the member
    // dash_. The Host header is built after this, so it names the port that is really called.
    if (!port) port = dash_->port();
    return testing::exchange(port, request("POST", "/api/tools/" + tool + "/invoke", {"Host: 127.0.0.1:" + std::to_string(port)},
                                  body.dump()));
  }
  // The result of a tool call that must succeed.
  Json result(const std::string& tool, const Json& body) const {
    Reply r = invoke(tool, body);
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    // With false as the third argument, parse returns a discarded value for malformed text and
    // does not throw. That value is no object, so the caller gets null and its own expectations
    // fail with a readable message.
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"] : Json(nullptr);
  }
  // The error text of an answer with `status`.
  std::string error(const std::string& tool, const Json& body, int status = 500, int port = 0) const {
    // The tests expect 500, the default here, when a well-formed call meets missing data, 400 when
    // an argument itself is wrong, and 503 when the semantic gate is taken. A body that is not a
    // JSON object is returned as it is, so that a failed comparison shows it.
    Reply r = invoke(tool, body, port);
    EXPECT_EQ(r.status, status) << tool << ": " << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", std::string()) : r.body;
  }
  // The status must be 200 even when a pane fails, because the search reports such failures inside
  // the body as "lexicalError" or "semanticError". Callers that wait for a stuck model pass a
  // longer timeout_ms.
  Json search(const std::string& target, int port = 0, int timeout_ms = 10000) const {
    if (!port) port = dash_->port();
    Reply r = testing::exchange(port, request("GET", target, {"Host: 127.0.0.1:" + std::to_string(port)}), timeout_ms);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // Plain pointers, so that SetUpTestSuite and TearDownTestSuite decide when each object is
  // created and destroyed, and not the order of static destruction.
  static inline TempDir* dir_ = nullptr;
  static inline vorlan::testing::FakeHub* hub_ = nullptr;
  static inline GitRepo* repo_ = nullptr;
  static inline GitRepo* plain_ = nullptr;
  static inline std::string slug_, plain_slug_;
  std::unique_ptr<Dashboard> dash_;
};

Json range(int sl, int sc, int el, int ec) {
  return Json{{"startLine", sl}, {"startCharacter", sc}, {"endLine", el}, {"endCharacter", ec}};
}

// The entries of `list` whose `key` is an object with this name.
std::vector<Json> named(const Json& list, const std::string& key, const std::string& name) {
  // Each entry must have `key`, since operator[] on a const Json cannot add a missing one. An
  // entry whose value is null or a plain string is passed over.
  std::vector<Json> out;
  for (const Json& e : list)
    if (e[key].is_object() && e[key]["name"] == name) out.push_back(e);
  return out;
}

// Each tool is flattened into one string, so a single comparison covers the names, their order,
// the parameter types and the defaults, and a failure prints the whole catalog.
TEST_F(ToolConsole, CatalogNamesOrderAndParameterTypes) {
  Json catalog = search("/api/tools");
  std::vector<std::string> tools;
  for (const Json& t : catalog["tools"]) {
    std::string line = t["name"].get<std::string>() + "(";
    // A required parameter gives "repo: str, " and an optional one "limit: int = 10, ". dump()
    // keeps the quotes of a string default and prints a missing one as null. The separator follows
    // the last parameter as well, hence the ", )" in the expected lines.
    for (const Json& p : t["params"])
      line += p["name"].get<std::string>() + ": " + p["type"].get<std::string>() + (p["required"] ? "" : " = " + p["default"].dump()) + ", ";
    tools.push_back(line + ")");
  }
  EXPECT_EQ(tools, (std::vector<std::string>{
                       "documentSymbols(repo: str, path: str, )",
                       "goToDefinition(repo: str, path: str, line: int, character: int, )",
                       "findReferences(repo: str, path: str, line: int, character: int, )",
                       "callHierarchy(repo: str, symbol: str, direction: str = \"incoming\", )",
                       "typeHierarchy(repo: str, symbol: str, )",
                       "getIndexStatus(repo: str, repo_path: str = null, )",
                       "searchCode(query: str, repo: str = null, limit: int = 50, )",
                       "semanticSearch(repo: str, query: str, limit: int = 10, )",
                       "blastRadius(symbol_or_package: str, repo: str = null, )",
                       "indexRepo(repo_path: str, scip: Optional[bool] = null, )",
                   }));
}

TEST_F(ToolConsole, DefinitionsReferencesAndCallersAtKnownPositions) {
  // Character 20 is inside the name, which starts at 18, so this also checks that a position need
  // not be the first letter of the symbol.
  Json def = result("goToDefinition", {{"repo", slug_}, {"path", "src/main.ts"}, {"line", 3}, {"character", 20}});
  EXPECT_EQ(def["provider"], "scip");
  EXPECT_EQ(def["symbol"]["name"], "totalArea");
  EXPECT_EQ(def["symbol"]["kind"], "method");
  EXPECT_EQ(def["definitions"], Json::array({Json{{"path", "src/shapes.ts"}, {"range", range(11, 16, 11, 25)}}}));

  Json refs = result("findReferences", {{"repo", slug_}, {"path", "src/shapes.ts"}, {"line", 11}, {"character", 16}});
  std::vector<std::pair<std::string, int>> where;
  for (const Json& r : refs["references"]) where.emplace_back(r["path"], r["range"]["startLine"]);
  // The list is sorted by path and then by line, and it contains the import and the definition
  // itself besides the call.
  EXPECT_EQ(where, (std::vector<std::pair<std::string, int>>{{"src/main.ts", 0}, {"src/main.ts", 3}, {"src/shapes.ts", 11}}));
  EXPECT_EQ(refs["references"][2]["definition"], true);

  // No direction is given, so this relies on the default, "incoming".
  Json callers = result("callHierarchy", {{"repo", slug_}, {"symbol", "totalArea"}});
  std::vector<Json> from_report = named(callers["calls"], "from", "report");
  ASSERT_EQ(from_report.size(), 1u) << callers.dump();
  EXPECT_EQ(from_report[0]["path"], "src/main.ts");
  // The range covers just the name at the place of the call, columns 18 to 27, not the arguments
  // after it.
  EXPECT_EQ(from_report[0]["fromRanges"], Json::array({range(3, 18, 3, 27)}));

  Json callees = result("callHierarchy", {{"repo", slug_}, {"symbol", "report"}, {"direction", "outgoing"}});
  // The calls are filtered by name because report also constructs two Squares; how those are
  // listed is left open.
  EXPECT_EQ(named(callees["calls"], "to", "totalArea").size(), 1u) << callees.dump();
  EXPECT_TRUE(named(callees["calls"], "to", "report").empty());
}

TEST_F(ToolConsole, OutlinesTypesSearchAndBlastRadius) {
  Json outline = result("documentSymbols", {{"repo", slug_}, {"path", "src/shapes.ts"}});
  EXPECT_EQ(outline["provider"], "scip");
  std::map<std::string, std::string> parent_of;
  std::map<std::string, std::string> symbol_of;
  // A symbol's "parent" holds the identifier of another symbol, not its qualified name, so the
  // identifiers are collected first and the parent is then compared through them.
  for (const Json& s : outline["symbols"]) symbol_of[s["qualifiedName"]] = s["symbol"];
  for (const Json& s : outline["symbols"])
    if (s["parent"].is_string()) parent_of[s["qualifiedName"]] = s["parent"];
  // This must come before the lookups below: operator[] on a std::map makes an empty string for a
  // missing key, and two empty strings would compare equal.
  ASSERT_TRUE(symbol_of.count("src.shapes.ts.Square.area")) << outline.dump();
  EXPECT_EQ(parent_of["src.shapes.ts.Square.area"], symbol_of["src.shapes.ts.Square"]);
  Json c_outline = result("documentSymbols", {{"repo", slug_}, {"path", "native/add.c"}});
  EXPECT_EQ(c_outline["provider"], "syntax");
  EXPECT_EQ(c_outline["symbols"][0]["name"], "add");

  Json square = result("typeHierarchy", {{"repo", slug_}, {"symbol", "Square"}});
  ASSERT_EQ(square["supertypes"].size(), 1u) << square.dump();
  EXPECT_EQ(square["supertypes"][0]["name"], "Shape");
  EXPECT_EQ(square["supertypes"][0]["definitions"][0]["path"], "src/shapes.ts");
  Json shape = result("typeHierarchy", {{"repo", slug_}, {"symbol", "Shape"}});
  ASSERT_EQ(shape["subtypes"].size(), 1u) << shape.dump();
  EXPECT_EQ(shape["subtypes"][0]["name"], "Square");

  // Three lines contain totalArea: the import, the call and the definition. With a limit of 2 the
  // answer holds two hits, still reports a total of 3 and is marked as truncated.
  Json code = result("searchCode", {{"query", "totalArea"}, {"repo", slug_}, {"limit", 2}});
  EXPECT_EQ(code["hits"].size(), 2u) << code.dump();
  EXPECT_EQ(code["total"], 3);
  EXPECT_EQ(code["truncated"], true);

  Json blast = result("blastRadius", {{"symbol_or_package", "totalArea"}, {"repo", slug_}});
  EXPECT_EQ(blast["kind"], "symbol");
  // findReferences lists three places for the same symbol; the blast radius leaves out the
  // definition, which leaves the two in src/main.ts.
  EXPECT_EQ(blast["references"], 2);
  EXPECT_EQ(blast["files"], Json::array({Json{{"path", "src/main.ts"}, {"references", 2}}}));
  Json caller_entries = Json::array();
  // Each caller is wrapped under the key "c" because named() looks for an object below a key,
  // while these entries carry their name at the top level.
  for (const Json& c : blast["callers"]) caller_entries.push_back(Json{{"c", c}});
  EXPECT_EQ(named(caller_entries, "c", "report").size(), 1u) << blast.dump();
}

TEST_F(ToolConsole, MissingDataAndUnsafeArgumentsAreErrors) {
  // Column 16 is where helper starts in src/lib.ts, so the position is a good one and only the
  // missing SCIP data can be the reason for the error.
  std::string no_scip =
      error("findReferences", {{"repo", plain_slug_}, {"path", "src/lib.ts"}, {"line", 0}, {"character", 16}});
  EXPECT_EQ(no_scip, "the index holds no SCIP data for src/lib.ts; SCIP is turned off for " + plain_slug_ +
                         ": run vorlan index " + plain_->path().string() + " --scip");
  EXPECT_NE(error("callHierarchy", {{"repo", plain_slug_}, {"symbol", "helper"}}).find("no SCIP data"), std::string::npos);
  EXPECT_NE(error("typeHierarchy", {{"repo", plain_slug_}, {"symbol", "helper"}}).find(" --scip"), std::string::npos);
  // The syntax baseline still answers what it knows.
  Json decl = result("goToDefinition", {{"repo", plain_slug_}, {"path", "src/lib.ts"}, {"line", 0}, {"character", 17}});
  EXPECT_EQ(decl["provider"], "syntax");
  EXPECT_EQ(decl["definitions"][0]["path"], "src/lib.ts");

  // A malformed argument is the client's fault.
  EXPECT_EQ(error("documentSymbols", {{"repo", slug_}, {"path", "../outside.ts"}}, 400), "invalid path '../outside.ts'");
  EXPECT_EQ(error("documentSymbols", {{"repo", slug_}, {"path", "/etc/passwd"}}, 400), "invalid path '/etc/passwd'");
  // An unknown repository is a well-formed argument about data that is not there, so it gets the
  // default 500, unlike the two bad paths above.
  EXPECT_EQ(error("documentSymbols", {{"repo", "ghost"}, {"path", "a.ts"}}),
            "repo 'ghost' is not registered; index it first: vorlan index <path>");
  EXPECT_EQ(error("goToDefinition", {{"repo", slug_}, {"path", "src/main.ts"}, {"line", 1}, {"character", 0}}),
            "no symbol at src/main.ts:1:0 (zero-based line and character)");
  EXPECT_EQ(error("callHierarchy", {{"repo", slug_}, {"symbol", "totalArea"}, {"direction", "sideways"}}, 400),
            "direction must be 'incoming' or 'outgoing'");
  // So is a query the search service refuses: one it cannot parse, or one too long.
  EXPECT_EQ(error("searchCode", {{"query", "(totalArea"}}, 400), "query: unbalanced parenthesis: '(' without ')'");
  // One byte over the limit: 16384 + 1 = 16385.
  const std::string too_long(16385, 'x');
  EXPECT_EQ(error("searchCode", {{"query", too_long}}, 400), "query: the query is 16385 bytes long; at most 16384 are accepted");
  EXPECT_EQ(invoke("documentSymbols", {{"repo", slug_}, {"path", "src/main.ts"}}).status, 200)
      << "the dashboard survives every failed call";
}

TEST_F(ToolConsole, UnifiedSearch) {
  Json scoped = search("/api/search?q=totalArea&repo=" + slug_);
  std::vector<std::string> keys;
  for (auto it = scoped.begin(); it != scoped.end(); ++it) keys.push_back(it.key());
  // The order counts as well, and it is not alphabetical, so the check relies on Json keeping keys
  // as they were inserted. Because the list is complete, it also shows that no error key is
  // present when every pane answers.
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "repo", "scoped", "lexical", "semantic", "symbols", "elapsedMs"}))
      << scoped.dump();
  EXPECT_EQ(scoped["lexical"]["total"], 3);
  EXPECT_EQ(scoped["lexical"]["hits"][0]["repo"], slug_);
  ASSERT_TRUE(scoped["symbols"].is_array()) << scoped.dump();
  EXPECT_EQ(scoped["symbols"][0]["path"], "src/shapes.ts");
  // The tools count lines from zero and gave 11 for this definition; the search panes count from
  // one.
  EXPECT_EQ(scoped["symbols"][0]["startLine"], 12) << "1-based";
  EXPECT_EQ(scoped["symbols"][0]["name"], "src.shapes.ts.totalArea");
  EXPECT_EQ(scoped["symbols"][0]["kind"], "method");
  const Json& semantic = scoped["semantic"];
  EXPECT_EQ(semantic["query"], "totalArea");
  ASSERT_TRUE(semantic["results"].is_array() && !semantic["results"].empty()) << scoped.dump();
  EXPECT_EQ(semantic["total"], semantic["results"].size());
  int credited_by_all = 0;
  for (const Json& hit : semantic["results"]) {
    EXPECT_EQ(hit["repo"], slug_);
    // The arrays are compared element by element, so the order of the three sources is part of the
    // expectation.
    if (hit["filePath"] == "src/shapes.ts" && hit["sources"] == Json::array({"vector", "zoekt", "symbol"})) ++credited_by_all;
  }
  EXPECT_EQ(credited_by_all, 1) << "the chunk defining totalArea, found by all three legs: " << semantic.dump();

  Json unscoped = search("/api/search?q=%20totalArea%20");
  // The query comes back without the encoded spaces around it. Without a repository the symbol and
  // semantic panes are null, and that is not reported as an error.
  EXPECT_EQ(unscoped["query"], "totalArea");
  EXPECT_EQ(unscoped["scoped"], false);
  EXPECT_EQ(unscoped["symbols"], nullptr);
  EXPECT_EQ(unscoped["semantic"], nullptr);
  EXPECT_FALSE(unscoped.contains("semanticError"));
  EXPECT_GE(unscoped["lexical"]["total"], 3);

  // A repository without SCIP data has no symbol pane and no error for it;
  // without a vector table the semantic pane says how to build one.
  Json plain = search("/api/search?q=helper&repo=" + plain_slug_);
  EXPECT_EQ(plain["lexical"]["total"], 1);
  EXPECT_EQ(plain["symbols"], nullptr) << plain.dump();
  EXPECT_FALSE(plain.contains("symbolsError"));
  EXPECT_EQ(plain["semantic"], nullptr);
  EXPECT_EQ(plain["semanticError"], "no semantic index for " + plain_slug_ + " \xe2\x80\x94 run vorlan reindex " + plain_slug_);

  // Without a lexical service to start, that pane reports why and the others still answer.
  EXPECT_EQ(dash_->stop(), 0);
  // With dash_ null, TearDown does not stop the same dashboard a second time.
  dash_.reset();
  // (A lexical service that cannot start, whatever else is installed on the machine.)
  fs::path bin = dir_->path() / "nozoekt";
  vorlan::testing::make_script(bin, "zoekt-webserver", "echo 'listen: address already in use' >&2\nexit 1\n");
  std::map<std::string, std::string> env = dashboard_env();
  // The failing script's directory comes first, so it is found before any working zoekt-webserver
  // further along the PATH.
  env["PATH"] = bin.string() + ":" + tool_path();
  Dashboard blind(data(), testing::free_port(), {"--no-open"}, env);
  ASSERT_FALSE(blind.banner().empty()) << blind.err();
  Reply r = exchange(blind.port(), request("GET", "/api/search?q=totalArea&repo=" + slug_,
                                           {"Host: 127.0.0.1:" + std::to_string(blind.port())}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json stopped = Json::parse(r.body);
  EXPECT_EQ(stopped["lexical"], nullptr);
  EXPECT_NE(stopped.value("lexicalError", std::string()).find("zoekt-webserver"), std::string::npos) << r.body;
  EXPECT_EQ(stopped["symbols"][0]["name"], "src.shapes.ts.totalArea");
  ASSERT_TRUE(stopped["semantic"].is_object()) << r.body;
  for (const Json& hit : stopped["semantic"]["results"])
    EXPECT_FALSE(std::count(hit["sources"].begin(), hit["sources"].end(), "zoekt")) << "no lexical leg without the service";
}

TEST_F(ToolConsole, ScopedSearchesCountAndShowTheirRepositoryAlone) {
  // A second repository whose slug holds the first one's ("r:" and a slug
  // alone, a pattern, would name both), with more files than an answer holds
  // that outrank the first one's line (the term is in their names).
  fs::path twin = dir_->path() / (plain_slug_ + "2");
  fs::create_directories(twin / "src");
  vorlan::testing::put_file(twin / "src" / "lib.ts", "export function helper(): number {\n  return 2;\n}\n");
  for (int i = 0; i < 60; ++i)
    vorlan::testing::put_file(twin / "src" / ("helper" + std::to_string(i) + ".ts"),
                              "export const helper = " + std::to_string(i) + ";\n");
  // Each command is taken by value because the shared "git -C <twin>" prefix is inserted into it.
  // The identity is passed with -c, so the commit does not depend on the git configuration of the
  // machine.
  for (std::vector<std::string> git : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                       {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "c"}}) {
    git.insert(git.begin(), {"git", "-C", twin.string()});
    ASSERT_EQ(run_cmd(git).status, 0);
  }
  std::string twin_slug = index(twin, {"--no-scip", "--no-semantic"});
  ASSERT_EQ(twin_slug, plain_slug_ + "2");

  // `hits` is how many entries the answer holds and `total` how many matches there are. The twin
  // has 60 helper files and lib.ts, so 61 in total with 50 returned and truncated true (50 < 61).
  // The plain repository has 1 of 1, so truncated is false.
  struct Case {
    std::string slug;
    std::size_t hits;
    int total;
  };
  // The answer holds 50 files at most.
  for (const Case& c : {Case{plain_slug_, 1, 1}, Case{twin_slug, 50, 61}}) {
    Json scoped = search("/api/search?q=helper&repo=" + c.slug);
    ASSERT_TRUE(scoped["lexical"].is_object()) << scoped.dump();
    EXPECT_EQ(scoped["lexical"]["hits"].size(), c.hits) << c.slug;
    for (const Json& h : scoped["lexical"]["hits"]) EXPECT_EQ(h["repo"], c.slug);
    EXPECT_EQ(scoped["lexical"]["total"], c.total) << c.slug;
    EXPECT_EQ(scoped["lexical"]["truncated"], c.hits < static_cast<std::size_t>(c.total)) << c.slug;
    EXPECT_EQ(scoped["lexical"]["totalIsLowerBound"], false) << c.slug;

    // No limit is passed, so the tool's default of 50 applies and the same numbers hold as for the
    // unified search.
    Json code = result("searchCode", {{"query", "helper"}, {"repo", c.slug}});
    EXPECT_EQ(code["hits"].size(), c.hits) << c.slug;
    for (const Json& h : code["hits"]) EXPECT_EQ(h["repo"], c.slug);
    EXPECT_EQ(code["total"], c.total) << c.slug;
    EXPECT_EQ(code["totalIsLowerBound"], false) << c.slug;
  }
  // An "or" in the query is scoped on both of its sides.
  Json either = search("/api/search?q=helper%20or%20nothing_like_it&repo=" + plain_slug_);
  EXPECT_EQ(either["lexical"]["total"], 1) << either.dump();
  // 1 + 61 = 62: the total is not cut at the 50 hits an answer can hold.
  EXPECT_EQ(search("/api/search?q=helper")["lexical"]["total"], 62) << "unscoped, both repositories answer";
}

TEST_F(ToolConsole, SemanticSearchTool) {
  Json found = result("semanticSearch", {{"repo", slug_}, {"query", "sum the area of every shape"}, {"limit", 2}});
  EXPECT_EQ(found["query"], "sum the area of every shape");
  ASSERT_EQ(found["results"].size(), 2u) << found.dump();
  // This total follows the number of results returned, unlike the one of searchCode, which counts
  // matches beyond the limit.
  EXPECT_EQ(found["total"], 2);
  // Which chunks rank highest is not checked; a tiny model gives no order worth relying on. The
  // results only have to come from files of this repository.
  for (const Json& hit : found["results"]) {
    EXPECT_EQ(hit["repo"], slug_);
    EXPECT_TRUE(hit["filePath"] == "src/shapes.ts" || hit["filePath"] == "src/main.ts" || hit["filePath"] == "native/add.c")
        << hit.dump();
  }
  EXPECT_EQ(error("semanticSearch", {{"repo", plain_slug_}, {"query", "helper"}}),
            "no semantic index for " + plain_slug_ + " \xe2\x80\x94 run vorlan reindex " + plain_slug_);
  EXPECT_EQ(error("semanticSearch", {{"repo", "ghost"}, {"query", "helper"}}),
            "repo 'ghost' is not registered; index it first: vorlan index <path>");
  EXPECT_EQ(error("semanticSearch", {{"repo", slug_}, {"query", "helper"}, {"limit", 0}}, 400),
            "limit must be an integer from 1 to 100");
}

TEST_F(ToolConsole, IndexRepoStartsARunWithoutTheSemanticStage) {
  // The generation is read before the run starts; a later value that differs from it is the proof
  // that a new snapshot was published.
  Json before = result("getIndexStatus", {{"repo", plain_slug_}});
  Json started = result("indexRepo", {{"repo_path", plain_->path().string()}, {"scip", false}});
  EXPECT_EQ(started["started"], true) << started.dump();
  EXPECT_EQ(started["slug"], plain_slug_);
  EXPECT_EQ(started["semantic"], false);
  EXPECT_EQ(started["scip"], false);
  Json after;
  // At most 1200 rounds of 100 ms, about two minutes. After that the loop simply ends and the
  // expectations below report the last status seen.
  for (int i = 0; i < 1200; ++i) {
    after = result("getIndexStatus", {{"repo", plain_slug_}});
    // The child may not have recorded its job yet when the first status is
    // read, so "not running" alone does not mean the run is over.
    bool running = !after["indexing"].is_null() &&
                   (after["indexing"]["state"] == "running" || after["indexing"]["state"] == "starting");
    // Both conditions are needed: the changed generation shows that the run got as far as
    // publishing, and the state shows that its job is no longer active.
    if (!running && after["generation"] != before["generation"]) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(after["indexing"].is_null()) << after.dump();
  EXPECT_NE(after["generation"], before["generation"]) << "a new snapshot was published";
  // The model is at hand, yet an agent's run never builds vectors.
  EXPECT_EQ(error("semanticSearch", {{"repo", plain_slug_}, {"query", "helper"}}),
            "no semantic index for " + plain_slug_ + " \xe2\x80\x94 run vorlan reindex " + plain_slug_);

  // The directory exists but is no repository. This refusal arrives with status 200 and an "error"
  // inside the result, while the wrongly typed argument below gets a 400.
  Json refused = result("indexRepo", {{"repo_path", (dir_->path() / "model").string()}});
  EXPECT_NE(refused.value("error", std::string()).find("not a git repository"), std::string::npos) << refused.dump();
  EXPECT_EQ(error("indexRepo", {{"repo_path", plain_->path().string()}, {"scip", "yes"}}, 400),
            "scip must be true, false or null");
}

// A dashboard whose hub cache is empty downloads the model on its first
// embedding, from a hub that holds its answers until the test lets them go:
// a cold model load that outlasts the gate's wait.
TEST_F(ToolConsole, SemanticGateIsBusyThenTimesOutWhileTheModelLoads) {
  Dashboard cold(data(), testing::free_port(), {"--no-open"}, cold_env("hf-cold-cache"));
  ASSERT_FALSE(cold.banner().empty()) << cold.err();
  // Declared before the future, and so destroyed after it. If an assertion fails below, the
  // future's destructor first waits for the search to return, which its 60 s timeout bounds, and
  // then the hub is released.
  HeldHub held;

  std::future<Json> first = std::async(std::launch::async, [&] {
    return search("/api/search?q=totalArea&repo=" + slug_, cold.port(), 60'000);
  });
  // Without this wait the calls below could reach the gate before the first search does, and would
  // load the model themselves.
  ASSERT_TRUE(held.download_started()) << "the first search never started the download";

  // While the first call loads the model, a second one is refused at once.
  EXPECT_EQ(error("semanticSearch", {{"repo", slug_}, {"query", "area"}}, 503, cold.port()), BUSY);
  Json second = search("/api/search?q=totalArea&repo=" + slug_, cold.port());
  EXPECT_EQ(second["semanticError"], BUSY);
  EXPECT_EQ(second["lexical"]["total"], 3);
  EXPECT_EQ(second["symbols"][0]["name"], "src.shapes.ts.totalArea");

  // The first search gives up waiting; its other panes answer.
  Json timed_out = first.get();
  EXPECT_EQ(timed_out["semantic"], nullptr);
  EXPECT_EQ(timed_out["semanticError"], TIMED_OUT) << timed_out.dump();
  EXPECT_EQ(timed_out["lexical"]["total"], 3);
  EXPECT_EQ(timed_out["symbols"][0]["name"], "src.shapes.ts.totalArea");
  // The abandoned call goes on loading and keeps the gate.
  EXPECT_EQ(error("semanticSearch", {{"repo", slug_}, {"query", "area"}}, 503, cold.port()), BUSY);

  // Released by hand here so that the abandoned load can finish. The destructor of `held` releases
  // once more at the end of the test.
  hub_->release();
  Reply served;
  // Up to 600 rounds of 100 ms. A 503 means that the gate is still taken and is the only answer
  // that is tried again, so any other error ends the loop at once and fails the assertion.
  for (int i = 0; i < 600; ++i) {
    served = invoke("semanticSearch", {{"repo", slug_}, {"query", "area"}}, cold.port());
    if (served.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_FALSE(Json::parse(served.body)["result"]["results"].empty()) << served.body;
  EXPECT_EQ(cold.stop(), 0) << cold.err();
}

// Ctrl+C while an embedding call is stuck (the model download hangs): the
// dashboard still ends at once, with status 0, nothing said, and its lexical
// service stopped.
TEST_F(ToolConsole, CtrlCEndsTheDashboardWhileAnEmbeddingCallIsStuck) {
  // A cache directory of its own, so that no model downloaded by the other cold-cache test can be
  // found here.
  Dashboard stuck(data(), testing::free_port(), {"--no-open"}, cold_env("hf-stuck-cache"));
  ASSERT_FALSE(stuck.banner().empty()) << stuck.err();
  HeldHub held;
  // The request runs on another thread because it stays open for as long as the embedding is
  // stuck, while this thread stops the dashboard.
  std::future<void> waiting = std::async(std::launch::async, [&] {
    testing::RawClient c(stuck.port());
    c.send(request("GET", "/api/search?q=totalArea&repo=" + slug_, {"Host: 127.0.0.1:" + std::to_string(stuck.port())}));
    c.read_reply(60'000);  // none comes: the dashboard ends first
  });
  ASSERT_TRUE(held.download_started()) << "the search never started the download";
  // The service's pid has to be noted while the dashboard is alive; once the parent is gone, it
  // can no longer be found as one of its children.
  std::vector<int> zoekt = testing::child_processes(stuck.pid(), "zoekt-webserver");
  ASSERT_EQ(zoekt.size(), 1u);
  EXPECT_EQ(stuck.stop(), 0) << "ended within 10 s with status 0";
  EXPECT_EQ(stuck.err(), "");
  EXPECT_TRUE(testing::process_ends(zoekt[0]));
  // wait() does not rethrow what the client thread may have thrown when its connection was cut, as
  // get() would.
  waiting.wait();
}

}  // namespace
}  // namespace vorlan::dashboard
