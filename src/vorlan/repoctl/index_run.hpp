// The index run: the one entry for indexing a repository. Under the slug's
// build lock it captures the git-tracked sources, builds the syntax baseline,
// attempts SCIP enrichment, builds the Zoekt shards, revalidates the sources,
// finalises the snapshot, updates the package graph, publishes the snapshot
// (versioned copy, metadata file, atomic pointer flip), records the registry
// row and retires superseded snapshots.
//
// The run writes its own "note: " and "warning: " lines to standard error,
// whoever calls it. Ctrl+C (vorlan::Interrupted) is never caught: it leaves
// with the scratch directory removed and the lock released, nothing recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/config/config.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::repoctl {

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
};

// Indexes `repo_path` and returns the slug it was published under.
// Throws jobs::BuildLockHeld when another run holds the lock;
// InvalidArgumentError for an unusable slug; NotAGitRepositoryError or
// IndexingError from reading HEAD; IndexingError from the slug and path
// guards; errors of resolving the persisted choices unchanged (among them
// UnsupportedLanguageError); and for any failure from the scratch directory
// on, an IndexingError whose cause is the failing error.
std::string index_repo(const std::filesystem::path& repo_path, const IndexOptions& options = {});

// The slug a path is (or would be) indexed under: the registered slug whose
// path resolves to the same place, else the slug of the directory's name.
// Throws InvalidArgumentError for an unusable name and IndexingError when that
// slug is bound to another existing path. Only reads the registry.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);

namespace detail {

bool resolve_scip_enabled(registry::Registry& registry, std::string_view slug, std::optional<bool> cli);
std::optional<std::string> resolve_scheme(registry::Registry& registry, std::string_view slug,
                                          const std::optional<std::string>& scheme);
std::optional<std::string> resolve_language(registry::Registry& registry, std::string_view slug,
                                            const std::optional<std::string>& language);
std::vector<std::string> resolve_semantic_include(registry::Registry& registry, std::string_view slug,
                                                  const std::optional<std::vector<std::string>>& include);

struct SuppressionQuery {
  bool watch = false;
  bool scip_enabled = false;
  std::optional<bool> explicit_scip = std::nullopt;
  std::optional<std::string> language = std::nullopt;
  std::optional<std::string> scheme = std::nullopt;
  std::string head;
};
// True when this watch-triggered run skips its SCIP attempt: the same commit
// already failed (or was unavailable) with the same choices.
bool scip_suppressed(const std::optional<registry::RegisteredRepo>& entry, const SuppressionQuery& q);

// Refuse a path already registered under another slug, and a slug bound to
// another existing path (IndexingError).
void reject_duplicate_slug_for_path(registry::Registry& registry, std::string_view slug,
                                    const std::filesystem::path& repo_path);
void reject_slug_bound_to_another_path(registry::Registry& registry, std::string_view slug,
                                       const std::filesystem::path& repo_path);

// Writes the failure row; a failing write only prints a warning.
void record_failure_best_effort(registry::Registry& registry, std::string_view slug,
                                const std::filesystem::path& repo_path, std::string_view language,
                                std::string_view reason, std::string_view text);

// The first line of `text` holding a non-blank character (unstripped), else
// `type_name`.
std::string failure_reason(std::string_view text, std::string_view type_name);

// Absolute, symbolic links followed as far as the path exists, "." and ".."
// applied, no trailing separator. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_lenient(const std::filesystem::path& path);

// The metadata file's content: one line, keys in publication order, ASCII.
std::string metadata_json(std::string_view slug, std::string_view commit_sha, std::string_view published_at,
                          std::string_view generation, std::string_view source_hash);

// The line the run prints when the semantic components are not available.
extern const std::string_view SEMANTIC_SKIPPED_LINE;

}  // namespace detail
}  // namespace vorlan::repoctl
