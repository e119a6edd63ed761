// The SCIP path end to end with the real scip-typescript and scip-python and
// our converter: an attempt on a small project gives "available" and a
// database whose tables describe the project's files and symbols.
#include <gtest/gtest.h>
#include <zstd.h>

#include "scip.pb.h"
#include "support/test_util.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/graph/graph.hpp"
#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/internal.hpp"

namespace {

using namespace vorlan;
using namespace vorlan::indexer;
using namespace vorlan::testing;
using vorlan::testing::GitRepo;

// An unset PATH is read as an empty one, since a std::string must not be built from a null
// pointer.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path ? path : "").has_value();
}

// Reads the first column of the first row. The queries passed here are count(*) aggregates, which
// yield exactly one row even when nothing matches, so a single step is enough.
std::int64_t count(sqlite::Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  st.step();
  return st.column_int(0);
}

// Sorted in SQL, so a caller can compare with a literal list whatever order the documents were
// inserted in.
std::vector<std::string> paths(sqlite::Connection& db) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT relative_path FROM documents ORDER BY relative_path");
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// Every chunk blob is one zstd frame of a Document holding occurrences only.
void expect_decodable_chunks(sqlite::Connection& db) {
  auto st = db.prepare("SELECT occurrences, start_line, end_line FROM chunks");
  int chunks = 0;
  while (st.step()) {
    std::string blob = st.column_text(0);
    // The size in the frame header sets the length of the buffer, and decompression must then fill
    // it exactly. The error value is ruled out before it could be used as a length.
    unsigned long long size = ZSTD_getFrameContentSize(blob.data(), blob.size());
    // The ASSERT macros need a void function and return from this helper only; the calling test
    // goes on with its own checks.
    ASSERT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    std::string raw(size, '\0');
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), blob.data(), blob.size()), size);
    scip::Document doc;
    ASSERT_TRUE(doc.ParseFromString(raw));
    EXPECT_GT(doc.occurrences_size(), 0);
    EXPECT_TRUE(doc.relative_path().empty());
    EXPECT_LE(st.column_int(1), st.column_int(2));
    ++chunks;
  }
  // An empty table would pass the loop without a single check, so at least one chunk is required.
  EXPECT_GT(chunks, 0);
}

class RealIndexer : public ::testing::Test {
 protected:
  void require(const std::string& indexer) {
    if (!on_path(indexer))
      GTEST_SKIP() << indexer << " is not on PATH: run ./setup.sh --deps-only and the tests through ctest";
    if (!on_path("scip")) GTEST_SKIP() << "scip is not on PATH: build the tools and run the tests through ctest";
  }
  TempDir scratch_{"vorlan-index-"};
  // Members are initialised in the order of declaration, so data_ has to stand before data_env_,
  // which reads its path.
  TempDir data_{"vorlan-data-"};
  ScopedEnv data_env_{"VORLAN_DATA_DIR", data_.path().string()};
};

TEST_F(RealIndexer, TypeScriptProject) {
  require("scip-typescript");
  GitRepo repo;
  repo.write("tsconfig.json", R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true},
 "include": ["src"]})");
  repo.write("src/greeter.ts",
             "export class Greeter {\n  greet(name: string): string {\n    return `hi ${name}`;\n  }\n}\n"
             "export function makeGreeter(): Greeter {\n  return new Greeter();\n}\n");
  repo.write("src/main.ts", "import { makeGreeter } from './greeter';\nconsole.log(makeGreeter().greet('x'));\n");
  repo.commit_all();
  EXPECT_EQ(detect_language(repo.path(), git::list_index(repo.path())), (LanguageIndexer{"typescript", {"scip-typescript", "index"}}));

  ScipAttempt a = detail::attempt_scip(repo.path(), "typescript", std::nullopt, "ts-app", scratch_.path());
  // Stops here unless the attempt succeeded, because db_path is dereferenced below and a failed
  // attempt carries none.
  ASSERT_EQ(a.state, registry::ScipState::AVAILABLE) << a.stderr_text.value_or("");
  EXPECT_EQ(a.db_path, scratch_.path() / "index.db");
  sqlite::Connection db(*a.db_path, sqlite::OpenMode::ReadOnly);
  // tsconfig.json is tracked as well but gets no document; only the two source files do.
  EXPECT_EQ(paths(db), (std::vector<std::string>{"src/greeter.ts", "src/main.ts"}));
  expect_decodable_chunks(db);
  // The class is defined in greeter.ts, with an enclosing range, and used in main.ts.
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
                  "JOIN documents d ON d.id = r.document_id "
                  "WHERE s.symbol LIKE '%greeter.ts`/Greeter#' AND d.relative_path = 'src/greeter.ts'"),
            1);
  // Mentions tie a symbol to a chunk, not to a position. The two uses in main.ts, the import and
  // the call, may therefore share one row, and the test asks for at least one.
  EXPECT_GE(count(db,
                  "SELECT count(*) FROM mentions m JOIN global_symbols s ON s.id = m.symbol_id "
                  "JOIN chunks c ON c.id = m.chunk_id JOIN documents d ON d.id = c.document_id "
                  "WHERE s.symbol LIKE '%makeGreeter().' AND d.relative_path = 'src/main.ts'"),
            1);
  // SCIP symbols that begin with "local" have a meaning only inside their own document, so they
  // must not enter a table shared by the whole index.
  EXPECT_EQ(count(db, "SELECT count(*) FROM global_symbols WHERE symbol LIKE 'local %'"), 0);
}

TEST_F(RealIndexer, PythonPackage) {
  require("scip-python");
  GitRepo repo;
  repo.write("shapes/__init__.py", "from .circle import Circle\n");
  repo.write("shapes/circle.py",
             "import math\n\n\nclass Circle:\n    def __init__(self, r):\n        self.r = r\n\n"
             "    def area(self):\n        return math.pi * self.r ** 2\n");
  repo.write("main.py", "from shapes import Circle\n\nprint(Circle(2).area())\n");
  repo.commit_all();
  EXPECT_EQ(detect_language(repo.path(), git::list_index(repo.path())).language, "python");

  ScipAttempt a = detail::attempt_scip(repo.path(), "python", std::nullopt, "py-app", scratch_.path());
  ASSERT_EQ(a.state, registry::ScipState::AVAILABLE) << a.stderr_text.value_or("");
  sqlite::Connection db(*a.db_path, sqlite::OpenMode::ReadOnly);
  // The order is bytewise: the underscore (0x5F) sorts before the letter c (0x63), which puts
  // __init__.py ahead of circle.py.
  EXPECT_EQ(paths(db), (std::vector<std::string>{"main.py", "shapes/__init__.py", "shapes/circle.py"}));
  expect_decodable_chunks(db);
  // The pattern ends with the method descriptor, so symbols nested below area would not be
  // counted.
  EXPECT_EQ(count(db,
                  "SELECT count(*) FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
                  "WHERE s.symbol LIKE '%Circle#area().'"),
            1);
  EXPECT_GE(count(db, "SELECT count(*) FROM mentions"), 5);

  // scip-python names the project's own package "." (it is given no name):
  // the repository is still a package of the graph, depending on what it imports.
  graph::GraphStore store(data_.path() / "registry.db");
  graph::populate_graph_for_repo(store, "py-app", db);
  std::vector<std::string> deps;
  auto st = store.connection().prepare(
      "SELECT t.repo || ':' || t.name FROM edges e JOIN packages f ON f.id = e.from_package_id "
      "JOIN packages t ON t.id = e.to_package_id WHERE f.repo = 'py-app' AND f.name = 'py-app'");
  while (st.step()) deps.push_back(st.column_text(0));
  // Nothing stands before the colon because the repo column of this package is empty. It has to be
  // an empty string and not NULL, since joining NULL with || gives NULL in SQLite.
  EXPECT_EQ(deps, std::vector<std::string>{":python-stdlib"});
  store.close();
}

TEST_F(RealIndexer, TypeScriptBuildFailureIsFailedNotFatal) {
  require("scip-typescript");
  GitRepo repo;
  repo.write("tsconfig.json", "{ this is not json");
  repo.write("a.ts", "export const a = 1;\n");
  repo.commit_all();
  ScipAttempt a = detail::attempt_scip(repo.path(), "typescript", std::nullopt, "broken", scratch_.path());
  // Whatever the indexer makes of a broken configuration, the attempt ends
  // with an outcome and never throws.
  EXPECT_TRUE(a.state == registry::ScipState::FAILED || a.state == registry::ScipState::AVAILABLE) << registry::to_text(a.state);
  // A failure has to explain itself. Both fields are optionals, so these checks ask whether a
  // value is present, not what it says.
  if (a.state == registry::ScipState::FAILED) {
    EXPECT_TRUE(a.reason);
    EXPECT_TRUE(a.stderr_text);
  }
}

}  // namespace
