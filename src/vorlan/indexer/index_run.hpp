// The index run: the one entry for indexing a repository. Under the slug's
// build lock it resolves what to do (one registry read, one plan), executes it
// (captures the git-tracked sources, builds the syntax baseline, attempts SCIP
// enrichment, builds the Zoekt shards, revalidates the sources, finalises the
// snapshot, updates the package graph, publishes the snapshot: versioned copy,
// metadata file, atomic pointer flip), and reports (records the registry row,
// hands its closing lines to the sink, retires superseded snapshots).
//
// The run prints nothing: its "note: " and "warning: " lines go to the sink
// the caller gives, as they arise. Ctrl+C, SIGTERM and SIGHUP
// (vorlan::Interrupted) are never caught: the run leaves with its children
// killed, the scratch directory removed and the lock released, nothing
// recorded. A run killed outright leaves its scratch directory marked with its
// pid; the next run removes it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"
#include "vorlan/indexer/toolchain.hpp"

namespace vorlan::indexer {

// Receives one line of a run's notes and warnings, without its line end.
// Called on the run's thread; an exception it throws ends the run like any
// other failure.
using LineSink = std::function<void(const std::string& line)>;

struct IndexOptions {
  // Explicit slug; none or empty takes the repository directory's name.
  std::optional<std::string> slug = std::nullopt;
  // Data root for every path, lock and registry access; none: the default.
  config::Root root = std::nullopt;
  // Per-repository choices: none keeps the persisted value, a value replaces it.
  std::optional<std::string> scheme = std::nullopt;
  std::optional<std::vector<std::string>> semantic_include = std::nullopt;
  std::optional<std::string> language = std::nullopt;
  std::optional<bool> scip = std::nullopt;  // a new repository defaults to on
  // Run the semantic stage; never persisted.
  bool semantic = true;
  // The caller is a debounced watch loop (may skip a SCIP attempt that already
  // failed at this commit).
  bool watch = false;
  // The run indexes a registered repository again: when the slug's row is
  // gone by the time the run holds the lock (a removal came first), it stops
  // with IndexingError "no such repo: <slug>" instead of registering the
  // repository anew.
  bool registered = false;
};

// Indexes `repo_path` and returns the slug it was published under. Notes and
// warnings go to `sink` (none: they are dropped).
// Throws jobs::BuildLockHeld when another run holds the lock;
// InvalidArgumentError for an unusable slug; git::NotAGitRepositoryError for a
// path that cannot be resolved (empty, too long); git::NotAGitRepositoryError or
// IndexingError from reading HEAD; IndexingError from the slug and path
// guards and for a registered run whose row is gone; errors of resolving the
// persisted choices unchanged (among them
// UnsupportedLanguageError); and for any failure from the scratch directory
// on, an IndexingError whose cause is the failing error.
std::string index_repo(const std::filesystem::path& repo_path, const IndexOptions& options = {},
                       const LineSink& sink = {});

// The slug a path is (or would be) indexed under: the registered slug whose
// path resolves to the same place, else the slug of the directory's name.
// Throws InvalidArgumentError for an unusable name and IndexingError when that
// slug is bound to another existing path. Only reads the registry.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);

// Absolute, symbolic links followed as far as the path exists, "." and ".."
// applied, no trailing separator. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_lenient(const std::filesystem::path& path);

}  // namespace vorlan::indexer
