// The dependency graph between packages of indexed repositories, kept in
// "registry.db" beside the registry: `packages` (id, repo, manager, name) and
// `edges` (from_package_id -> to_package_id, dependent -> dependency).
//
// A package is identified by its package manager and name as SCIP symbols spell
// them (versions are ignored so that repositories link up across versions);
// the code a repository defines under SCIP's placeholder package name "." is
// the package named by the repository's slug. Its
// `repo` is the slug of the repository that defines symbols in it, or "" while
// no indexed repository owns it (a third-party dependency). Every failure throws
// vorlan::sqlite::SqliteError or vorlan::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/sqlite.hpp"

namespace vorlan::graph {

// The package part of a SCIP symbol ("scheme manager name version ...").
struct SymbolPackage {
  std::string manager;
  std::string name;
  bool operator==(const SymbolPackage&) const = default;
};
// None for a local symbol, a malformed one or one without a package name.
std::optional<SymbolPackage> symbol_package(std::string_view symbol);

class GraphStore {
 public:
  // Creates the file, its directory and the tables when missing.
  explicit GraphStore(const std::filesystem::path& path);
  ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  void close();
  // Removes the slug's graph: its outgoing edges, and its packages unless
  // another repository's edge still points at them (those become unowned).
  void forget_repo(std::string_view slug);

  sqlite::Connection& connection() { return conn_; }

 private:
  sqlite::Connection conn_;
};

// Replaces the slug's outgoing edges with those derived from the converted SCIP
// database on `conn` (which the caller owns): a package defined in a document
// depends on every other package that document mentions.
void populate_graph_for_repo(GraphStore& store, std::string_view slug, sqlite::Connection& conn);

// Removes every outgoing edge of the slug's packages, keeping the packages.
void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug);

// The rows of the two tables as stored.
struct PackageRow {
  std::int64_t id = 0;
  std::string repo;  // "" for a package no indexed repository owns
  std::string name;
  std::string manager;
  bool operator==(const PackageRow&) const = default;
};
struct EdgeRow {
  std::int64_t from = 0;  // the dependent package
  std::int64_t to = 0;    // the package it depends on
  bool operator==(const EdgeRow&) const = default;
};
struct StoredGraph {
  std::vector<PackageRow> packages;  // in the database's order
  std::vector<EdgeRow> edges;        // likewise
  bool operator==(const StoredGraph&) const = default;
};

// The graph stored in the file at `path`, for readers beside a writer: opened
// with sqlite::open_for_reading (never created or written; an index run may be
// writing it, so a busy file is waited for; a read-only mount or a full disk
// still reads). Empty when the file or either table is missing. Throws
// sqlite::SqliteError for a file that is not a database or cannot be read, or
// whose companion files are not regular files (naming the file).
StoredGraph read_graph(const std::filesystem::path& path);

// The rows of the two tables as the dashboard's graph view sends them: only
// the columns every graph file has (a file an older release wrote may lack
// the others), each value as stored, whatever its type.
struct PackageValues {
  sqlite::Value id, repo, name;
  bool operator==(const PackageValues&) const = default;
};
struct EdgeValues {
  sqlite::Value from, to;
  bool operator==(const EdgeValues&) const = default;
};
struct GraphValues {
  std::vector<PackageValues> packages;  // in the database's order
  std::vector<EdgeValues> edges;        // likewise
  bool operator==(const GraphValues&) const = default;
};

// As read_graph, reading only `packages`.id, repo and name and both columns
// of `edges`, values as stored.
GraphValues read_graph_values(const std::filesystem::path& path);

}  // namespace vorlan::graph
