/*
 * Turns the SCIP symbols that one repository's documents define and mention into
 * package-to-package edges in a SQLite file, and reads that graph back. `populate_graph_for_repo`
 * first works everything out in memory, then replaces the slug's edges in one transaction. The
 * three functions that change a slug's graph share a fixed order: `delete_outgoing` runs first,
 * since it finds edges through the current `repo` of their packages, and `drop_orphans` runs last,
 * once the remaining edges are settled. The two readers open a connection of their own through
 * `open_stored_graph` and need no `GraphStore`.
 */
#include "vorlan/graph/graph.hpp"

#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/scip_symbol.hpp"

namespace vorlan::graph {
namespace {

// `UNIQUE (manager, name)` leaves `repo` out, so all repositories share one row per package; the
// upserts below rely on that conflict. The primary key of `edges` leads with the dependent, hence
// the separate index for lookups by dependency.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS packages (
  id INTEGER PRIMARY KEY,
  repo TEXT NOT NULL,
  name TEXT NOT NULL,
  manager TEXT NOT NULL,
  UNIQUE (manager, name)
);
CREATE INDEX IF NOT EXISTS idx_packages_repo ON packages(repo);
CREATE TABLE IF NOT EXISTS edges (
  from_package_id INTEGER NOT NULL REFERENCES packages(id),
  to_package_id INTEGER NOT NULL REFERENCES packages(id),
  PRIMARY KEY (from_package_id, to_package_id)
);
CREATE INDEX IF NOT EXISTS idx_edges_to ON edges(to_package_id);
)sql";

// Unowned packages that no edge mentions any more carry no information.
void drop_orphans(sqlite::Connection& c) {
  // Both edge columns are NOT NULL, which NOT IN depends on: a single null in a subquery would
  // keep any row from matching.
  c.exec(
      "DELETE FROM packages WHERE repo = '' AND id NOT IN (SELECT to_package_id FROM edges) "
      "AND id NOT IN (SELECT from_package_id FROM edges)");
}

// A symbol of SCIP's placeholder package "." belongs to no named package.
// scip-python writes it for the project's own code when it is given no
// project name, which is how every Python repository is indexed: such symbols
// that the repository defines are its own package, named by its slug (a slug
// is unique among indexed repositories). None for any other symbol.
std::optional<SymbolPackage> unnamed_package(std::string_view symbol, std::string_view slug) {
  // For slug `tools`, a symbol with manager `python` and name `.` gives {python, tools}.
  std::optional<ScipSymbol> parsed = parse_scip_symbol(symbol);
  if (!parsed || parsed->name != ".") return std::nullopt;
  if (parsed->manager == ".") parsed->manager.clear();
  return SymbolPackage{std::move(parsed->manager), std::string(slug)};
}

void delete_outgoing(sqlite::Connection& c, std::string_view slug) {
  c.prepare("DELETE FROM edges WHERE from_package_id IN (SELECT id FROM packages WHERE repo = ?)")
      .bind(1, slug)
      .run();
}

// The graph file at `path` opened for reading beside a writer; none when the
// file or either table is missing.
std::optional<sqlite::Connection> open_stored_graph(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  sqlite::Connection db = sqlite::open_for_reading(path);
  // Checked before any query, so a database without the graph's tables reads as an empty graph
  // instead of failing in `prepare`.
  if (!db.has_table("packages") || !db.has_table("edges")) return std::nullopt;
  return db;
}

}  // namespace

std::optional<SymbolPackage> symbol_package(std::string_view symbol) {
  std::optional<ScipSymbol> parsed = parse_scip_symbol(symbol);
  // The name "." is turned down here so that `populate_graph_for_repo` can try `unnamed_package`
  // next.
  if (!parsed || parsed->name.empty() || parsed->name == ".") return std::nullopt;
  if (parsed->manager == ".") parsed->manager.clear();
  return SymbolPackage{std::move(parsed->manager), std::move(parsed->name)};
}

GraphStore::GraphStore(const std::filesystem::path& path) {
  if (path.has_parent_path()) vorlan::create_directories(path.parent_path());
  sqlite::Connection c = sqlite::open_shared(path, sqlite::OpenMode::ReadWriteCreate);
  c.exec(SCHEMA);
  conn_ = std::move(c);
}

GraphStore::~GraphStore() = default;

void GraphStore::close() { conn_.close(); }

void GraphStore::forget_repo(std::string_view slug) {
  sqlite::Transaction tx(conn_);
  // Has to precede the update: otherwise two packages of this slug that point at each other would
  // both count as still needed.
  delete_outgoing(conn_, slug);
  conn_.prepare("UPDATE packages SET repo = '' WHERE repo = ? AND id IN (SELECT to_package_id FROM edges)")
      .bind(1, slug)
      .run();
  // Packages kept by the update now have an empty `repo`, so this no longer matches them.
  conn_.prepare("DELETE FROM packages WHERE repo = ?").bind(1, slug).run();
  drop_orphans(conn_);
  tx.commit();
}

void populate_graph_for_repo(GraphStore& store, std::string_view slug, sqlite::Connection& conn) {
  // Package of every global symbol, by symbol id.
  std::map<SymbolPackage, int, decltype([](const SymbolPackage& a, const SymbolPackage& b) {
             return std::tie(a.manager, a.name) < std::tie(b.manager, b.name);
           })>
      index;
  // A package's position here is the number that `index`, the sets below and `ids` use for it.
  std::vector<SymbolPackage> packages;
  struct SymbolOf {
    int package;
    // Kept per symbol, not per package: a package really named like the slug shares its number
    // with the placeholder one.
    bool placeholder;  // of the placeholder package "."
  };
  std::map<std::int64_t, SymbolOf> package_of_symbol;
  {
    auto st = conn.prepare("SELECT id, symbol FROM global_symbols");
    while (st.step()) {
      std::string symbol = st.column_text(1);
      auto pkg = symbol_package(symbol);
      bool placeholder = false;
      if (!pkg) {
        pkg = unnamed_package(symbol, slug);
        placeholder = pkg.has_value();
      }
      if (!pkg) continue;
      // The current size is the next free position. A package seen before keeps its first number:
      // A, B, A yield 0, 1, 0.
      auto [it, added] = index.emplace(*pkg, static_cast<int>(packages.size()));
      if (added) packages.push_back(*pkg);
      package_of_symbol[st.column_int(0)] = {it->second, placeholder};
    }
  }
  // Per document: the packages it defines symbols of, those it mentions, and
  // those it mentions only through placeholder symbols.
  struct DocPackages {
    std::set<int> defined, mentioned, placeholder_mentioned;
  };
  std::map<std::int64_t, DocPackages> docs;
  {
    auto st = conn.prepare(
        "SELECT c.document_id, m.symbol_id, m.role FROM mentions m JOIN chunks c ON c.id = m.chunk_id");
    while (st.step()) {
      auto it = package_of_symbol.find(st.column_int(1));
      if (it == package_of_symbol.end()) continue;
      DocPackages& doc = docs[st.column_int(0)];
      // Roles are bit flags: 1 and 9 both count as a definition, 8 does not. A definition is also
      // recorded as a mention below, and `m != d` later keeps it from becoming a self-edge.
      if (st.column_int(2) & 1) doc.defined.insert(it->second.package);
      (it->second.placeholder ? doc.placeholder_mentioned : doc.mentioned).insert(it->second.package);
    }
  }
  // Collected over all documents before any edge is made, because a placeholder symbol may be
  // defined in a later document than the one mentioning it.
  std::set<int> own;
  for (const auto& [id, doc] : docs) own.insert(doc.defined.begin(), doc.defined.end());
  // A placeholder symbol the repository does not define (ambient typings,
  // say) belongs to no package of this repository's, nor of any other.
  std::set<std::pair<int, int>> edges;
  // A document defining package 0 and mentioning 0 and 1 gives the edge 0 -> 1; one that defines
  // nothing gives none.
  for (const auto& [id, doc] : docs) {
    for (int d : doc.defined) {
      for (int m : doc.mentioned)
        if (m != d) edges.emplace(d, m);
      for (int m : doc.placeholder_mentioned)
        if (m != d && own.contains(m)) edges.emplace(d, m);
    }
  }

  sqlite::Connection& c = store.connection();
  sqlite::Transaction tx(c);
  // Runs before any claim, while `repo` still names the owner the old edges were stored under.
  delete_outgoing(c, slug);
  std::vector<std::int64_t> ids(packages.size(), -1);
  // Updating on conflict keeps the row's id, so edges from other repositories stay valid while
  // ownership passes to this slug.
  auto claim = c.prepare(
      "INSERT INTO packages (repo, name, manager) VALUES (?, ?, ?) "
      "ON CONFLICT (manager, name) DO UPDATE SET repo = excluded.repo");
  // Doing nothing on conflict leaves an existing owner in place.
  auto add = c.prepare("INSERT INTO packages (repo, name, manager) VALUES ('', ?, ?) ON CONFLICT DO NOTHING");
  auto lookup = c.prepare("SELECT id FROM packages WHERE manager = ? AND name = ?");
  // Writes a package's row on first use and remembers its id; -1 marks one not yet written. The id
  // is selected afterwards because an insert that hits a conflict reports no new row id.
  auto id_of = [&](int p) {
    if (ids[p] >= 0) return ids[p];
    if (own.count(p)) {
      claim.reset();
      claim.bind_all(slug, packages[p].name, packages[p].manager).run();
    } else {
      add.reset();
      add.bind_all(packages[p].name, packages[p].manager).run();
    }
    lookup.reset();
    lookup.bind_all(packages[p].manager, packages[p].name);
    if (!lookup.step()) throw Error("package row vanished: " + packages[p].name);
    ids[p] = lookup.column_int(0);
    lookup.reset();
    return ids[p];
  };
  // Claims every defined package, including those without edges; their non-empty `repo` protects
  // them from `drop_orphans`.
  for (int p : own) id_of(p);
  auto insert_edge = c.prepare("INSERT OR IGNORE INTO edges (from_package_id, to_package_id) VALUES (?, ?)");
  for (auto [from, to] : edges) {
    // `from` is always one of `own`, claimed above; `to` may be a third-party package that gets
    // its unowned row here.
    std::int64_t f = id_of(from), t = id_of(to);
    insert_edge.reset();
    insert_edge.bind_all(f, t).run();
  }
  // Comes after the inserts, so that unowned packages the new edges still use keep their rows and
  // ids.
  drop_orphans(c);
  tx.commit();
}

void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug) {
  sqlite::Connection& c = store.connection();
  sqlite::Transaction tx(c);
  delete_outgoing(c, slug);
  drop_orphans(c);
  tx.commit();
}

StoredGraph read_graph(const std::filesystem::path& path) {
  StoredGraph g;
  std::optional<sqlite::Connection> opened = open_stored_graph(path);
  // A missing graph and one without rows look the same to the caller.
  if (!opened) return g;
  sqlite::Connection& db = *opened;
  auto p = db.prepare("SELECT id, repo, name, manager FROM packages");
  while (p.step()) g.packages.push_back({p.column_int(0), p.column_text(1), p.column_text(2), p.column_text(3)});
  auto e = db.prepare("SELECT from_package_id, to_package_id FROM edges");
  while (e.step()) g.edges.push_back({e.column_int(0), e.column_int(1)});
  return g;
}

GraphValues read_graph_values(const std::filesystem::path& path) {
  GraphValues g;
  std::optional<sqlite::Connection> opened = open_stored_graph(path);
  if (!opened) return g;
  sqlite::Connection& db = *opened;
  auto p = db.prepare("SELECT id, repo, name FROM packages");
  while (p.step()) g.packages.push_back({p.column_value(0), p.column_value(1), p.column_value(2)});
  auto e = db.prepare("SELECT from_package_id, to_package_id FROM edges");
  while (e.step()) g.edges.push_back({e.column_value(0), e.column_value(1)});
  return g;
}

}  // namespace vorlan::graph
