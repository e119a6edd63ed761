/*
 * Builds small symbol databases, feeds them to the dependency graph one repository at a time and
 * reads the resulting tables back with plain SQL. Packages come from the symbol strings: a
 * definition makes the package the repository's own, a mention of a foreign package makes an edge
 * to it. The tests then rerun, clear and forget repositories and check which packages and edges
 * remain. The store is closed after each step, and the checks open the file anew.
 */
#include "vorlan/graph/graph.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "vorlan/common/fs.hpp"

namespace fs = std::filesystem;

namespace vorlan::graph {
namespace {

using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // from repo, name, to repo, name

TEST(SymbolPackage, ParsesTheFirstThreeComponents) {
  EXPECT_EQ(symbol_package("scip-typescript npm app 1.0.0 src/`a.ts`/f()."), (SymbolPackage{"npm", "app"}));
  // A doubled space inside a component stands for one literal space, so the package is "my pkg"
  // and the version starts after the next single space.
  EXPECT_EQ(symbol_package("scip-python python my  pkg 0.1 m/f()."), (SymbolPackage{"python", "my pkg"}));
  // A "." marks an empty component. For the manager that is allowed, but for the package name it
  // gives no package, as the npm line below shows.
  EXPECT_EQ(symbol_package("s . lib . x."), (SymbolPackage{"", "lib"}));
  EXPECT_FALSE(symbol_package("local 3"));
  EXPECT_FALSE(symbol_package("s npm . 1 x."));
  EXPECT_FALSE(symbol_package("s npm"));
}

class GraphTest : public ::testing::Test {
 protected:
  vorlan::TempDir dir_{"vorlan-graph-test-"};
  fs::path store_path() const { return dir_.path() / "registry.db"; }

  // A converted SCIP database: `mentions` lists (document, symbol, role).
  fs::path make_scip(const std::string& name, const std::vector<std::string>& symbols,
                     const std::vector<std::tuple<int, int, int>>& mentions) {
    // The file name must be new within a test, because the tables are created without IF NOT
    // EXISTS.
    fs::path p = dir_.path() / name;
    sqlite::Connection c(p);
    c.exec(
        "CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT);"
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER, occurrences BLOB);"
        "CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT);"
        "CREATE TABLE mentions (chunk_id INTEGER, symbol_id INTEGER, role INTEGER);");
    // Ids start at 1 in list order, so a mention refers to its symbol by position: {1, 2, 8} is
    // document 1, second symbol, role 8.
    for (std::size_t i = 0; i < symbols.size(); ++i)
      c.prepare("INSERT INTO global_symbols VALUES (?, ?)").bind_all(static_cast<int>(i + 1), symbols[i]).run();
    for (auto [doc, sym, role] : mentions) {
      // Each document gets one chunk with the same id. Several mentions may share a document, so a
      // repeated insert is ignored.
      c.prepare("INSERT OR IGNORE INTO chunks VALUES (?, ?, x'')").bind_all(doc, doc).run();
      // Role 1 marks a definition and 8 a read, as in SCIP.
      c.prepare("INSERT INTO mentions VALUES (?, ?, ?)").bind_all(doc, sym, role).run();
    }
    return p;
  }

  // The joins turn package ids into names, and a set is returned, so tests depend neither on ids
  // nor on row order.
  std::set<Edge> edges() {
    sqlite::Connection c(store_path(), sqlite::OpenMode::ReadOnly);
    auto st = c.prepare(
        "SELECT f.repo, f.name, t.repo, t.name FROM edges e JOIN packages f ON f.id = e.from_package_id "
        "JOIN packages t ON t.id = e.to_package_id");
    std::set<Edge> out;
    while (st.step()) out.emplace(st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3));
    return out;
  }
  std::set<std::pair<std::string, std::string>> packages() {
    sqlite::Connection c(store_path(), sqlite::OpenMode::ReadOnly);
    auto st = c.prepare("SELECT repo, name FROM packages");
    std::set<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace(st.column_text(0), st.column_text(1));
    return out;
  }
  void populate(const std::string& slug, const fs::path& db) {
    GraphStore store(store_path());
    sqlite::Connection c(db, sqlite::OpenMode::ReadOnly);
    populate_graph_for_repo(store, slug, c);
    store.close();
  }
};

TEST_F(GraphTest, PopulateLinksRepositoriesAndClearKeepsPackages) {
  // core defines core-pkg; app defines app-pkg and uses core-pkg and lodash.
  populate("core", make_scip("core.db", {"s npm core-pkg 1 a.", "local 1"}, {{1, 1, 1}, {1, 2, 8}}));
  // Document 1 defines app-pkg and reads core-pkg and lodash; document 2 reads app-pkg itself and
  // lodash again. The mention of its own package makes no edge. The version differs from the one
  // core defines, and the edge still joins them.
  populate("app", make_scip("app.db",
                            {"s npm app-pkg 1 m.", "s npm core-pkg 2 a.", "s npm lodash 4 map().", "s npm app-pkg 1 n."},
                            {{1, 1, 1}, {1, 2, 8}, {1, 3, 8}, {2, 4, 8}, {2, 3, 8}}));
  // No repository here defines lodash, so its package has an empty repository name.
  EXPECT_EQ(edges(), (std::set<Edge>{{"app", "app-pkg", "core", "core-pkg"}, {"app", "app-pkg", "", "lodash"}}));

  // A rerun replaces the repository's edges rather than adding to them.
  populate("app", make_scip("app2.db", {"s npm app-pkg 1 m.", "s npm core-pkg 2 a."}, {{1, 1, 1}, {1, 2, 8}}));
  EXPECT_EQ(edges(), (std::set<Edge>{{"app", "app-pkg", "core", "core-pkg"}}));
  // lodash is gone from the packages as well, since after the rerun no edge leads to it and no
  // repository owns it.
  EXPECT_EQ(packages(), (std::set<std::pair<std::string, std::string>>{{"core", "core-pkg"}, {"app", "app-pkg"}}));

  {
    GraphStore store(store_path());
    clear_graph_edges_for_repo(store, "app");
    store.close();
  }
  EXPECT_TRUE(edges().empty());
  // Clearing removes app's edges only; both packages stay, though nothing links them now.
  EXPECT_EQ(packages().size(), 2u);
}

TEST_F(GraphTest, CodeUnderThePlaceholderPackageIsTheRepositorysOwn) {
  // As scip-python writes a project it was given no name for: the package
  // name "." and the commit as version.
  populate("flask", make_scip("flask.db",
                              {"scip-python python . 0a1b src/flask/app.py/Flask#", "scip-python python werkzeug 3.0 w/serve().",
                               "scip-python python python-stdlib 3.11 os/", "scip-typescript npm . . lib.d.ts/Array#"},
                              {{1, 1, 1}, {1, 2, 8}, {1, 3, 8}, {2, 1, 8}}));
  // The placeholder package that flask defines takes the repository's slug as its name. The second
  // document's mention of it is a use of its own code and adds no edge.
  EXPECT_EQ(edges(), (std::set<Edge>{{"flask", "flask", "", "werkzeug"}, {"flask", "flask", "", "python-stdlib"}}));
  // Placeholder symbols a repository only mentions make no package.
  populate("web", make_scip("web.db", {"s npm web 1 m.", "scip-typescript npm . . lib.d.ts/Array#"}, {{1, 1, 1}, {1, 2, 8}}));
  // web only reads the placeholder symbol, so it adds just its own package and no nameless one.
  EXPECT_EQ(packages(), (std::set<std::pair<std::string, std::string>>{
                            {"flask", "flask"}, {"", "werkzeug"}, {"", "python-stdlib"}, {"web", "web"}}));
}

TEST_F(GraphTest, ForgetKeepsPackagesOthersDependOn) {
  populate("core", make_scip("core.db", {"s npm core-pkg 1 a."}, {{1, 1, 1}}));
  populate("app", make_scip("app.db", {"s npm app-pkg 1 m.", "s npm core-pkg 2 a."}, {{1, 1, 1}, {1, 2, 8}}));
  {
    GraphStore store(store_path());
    store.forget_repo("core");
    store.close();
  }
  // app still depends on core-pkg, so the package stays and only loses its owner, shown by the
  // empty repository name.
  EXPECT_EQ(edges(), (std::set<Edge>{{"app", "app-pkg", "", "core-pkg"}}));
  {
    GraphStore store(store_path());
    store.forget_repo("app");
    store.close();
  }
  EXPECT_TRUE(edges().empty());
  // Forgetting app takes away the last edge to core-pkg, which has no owner either, so both
  // packages go.
  EXPECT_TRUE(packages().empty());
}

}  // namespace
}  // namespace vorlan::graph
