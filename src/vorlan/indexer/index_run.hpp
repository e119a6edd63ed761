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
};

// Indexes `repo_path` and returns the slug it was published under. Notes and
// warnings go to `sink` (none: they are dropped).
// Throws jobs::BuildLockHeld when another run holds the lock;
// InvalidArgumentError for an unusable slug; git::NotAGitRepositoryError for a
// path that cannot be resolved (empty, too long); git::NotAGitRepositoryError or
// IndexingError from reading HEAD; IndexingError from the slug and path
// guards; errors of resolving the persisted choices unchanged (among them
// UnsupportedLanguageError); and for any failure from the scratch directory
// on, an IndexingError whose cause is the failing error.
std::string index_repo(const std::filesystem::path& repo_path, const IndexOptions& options = {},
                       const LineSink& sink = {});

// The slug a path is (or would be) indexed under: the registered slug whose
// path resolves to the same place, else the slug of the directory's name.
// Throws InvalidArgumentError for an unusable name and IndexingError when that
// slug is bound to another existing path. Only reads the registry.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);

namespace detail {

// ------------------------------------------------------------ resolve

// What a run does, decided before anything runs.
struct RunPlan {
  std::string language;  // the SCIP language, or registry::UNKNOWN_LANGUAGE
  // Persisted choices, as the run records them.
  std::optional<std::string> language_override = std::nullopt;
  std::optional<std::string> scheme = std::nullopt;
  std::vector<std::string> semantic_include = {};
  bool scip_enabled = true;
  // The language has a SCIP indexer.
  bool scip_supported = false;
  // A watch run skips the SCIP attempt: the same commit already failed (or
  // was unavailable) with the same choices.
  bool scip_suppressed = false;

  bool attempt_scip() const { return scip_enabled && scip_supported && !scip_suppressed; }
  bool operator==(const RunPlan&) const = default;
};

// The language override in force: the option's, else the row's.
std::optional<std::string> language_override(const IndexOptions& options,
                                             const std::optional<registry::RegisteredRepo>& row);

// The plan of a run of `slug` at commit `head`, from the options, the slug's
// registry row (none for a new repository) and the detected SCIP language
// (read only when no language override applies; none: no SCIP language was
// detected). Pure. Throws UnsupportedLanguageError for an override outside
// the SCIP languages.
RunPlan plan_run(std::string_view slug, const IndexOptions& options,
                 const std::optional<registry::RegisteredRepo>& row, std::string_view head,
                 const std::optional<std::string>& detected_language);

// Refuse a path already registered under another slug, and a slug bound to
// another existing path (IndexingError). `rows` is the whole registry.
void reject_duplicate_slug_for_path(const std::vector<registry::RegisteredRepo>& rows, std::string_view slug,
                                    const std::filesystem::path& repo_path);
void reject_slug_bound_to_another_path(const std::optional<registry::RegisteredRepo>& row, std::string_view slug,
                                       const std::filesystem::path& repo_path);

// ------------------------------------------------------------ report

// How SCIP enrichment ended for one run. The snapshot's facts, the registry's
// stage fields, the final status, the degraded reason and the closing lines
// are all read from it.
struct ScipOutcome {
  enum class Kind {
    Enriched,     // the attempt converted an index
    Failed,       // the attempt failed or its tools were unavailable
    Suppressed,   // a watch run skipped an attempt that already failed here
    Disabled,     // SCIP is turned off for the repository
    Unsupported,  // the language has no SCIP indexer
  };
  Kind kind = Kind::Unsupported;
  registry::ScipState state = registry::ScipState::UNSUPPORTED;  // the stage state the snapshot stores
  std::optional<std::string> reason = std::nullopt;       // Failed: the attempt's; Suppressed: the remembered one
  std::optional<std::string> stderr_text = std::nullopt;  // Failed: the attempt's whole error output
  bool navigable = false;                  // Enriched: the index holds positions
  bool operator==(const ScipOutcome&) const = default;
};

// The outcome of a run with `plan`: from its attempt (none when the plan made
// none), whether the converted index holds positions, and the slug's registry
// row as read before the run.
ScipOutcome scip_outcome(const RunPlan& plan, const std::optional<ScipAttempt>& attempt, bool has_navigation,
                         const std::optional<registry::RegisteredRepo>& row);

// The registry stage fields the run writes; none keeps the stored ones.
std::optional<registry::ScipStageFields> scip_stage_fields(const ScipOutcome& outcome, std::string_view head);
// DEGRADED, PARTIAL or INDEXED.
registry::Status final_status(const ScipOutcome& outcome, bool syntax_gap);
// The reason recorded with a degraded status, else none.
std::optional<std::string> degraded_reason(const ScipOutcome& outcome);
// The note or warnings that close the run.
std::vector<std::string> closing_lines(const ScipOutcome& outcome, std::string_view slug,
                                       const std::filesystem::path& repo_path);

// Writes the failure row; a failing write only sends a warning to `sink`.
void record_failure_best_effort(registry::Registry& registry, std::string_view slug,
                                const std::filesystem::path& repo_path, std::string_view language,
                                std::string_view reason, std::string_view text, const LineSink& sink);

// The first line of `text` holding a non-blank character (unstripped), else
// `type_name`.
std::string failure_reason(std::string_view text, std::string_view type_name);

// Absolute, symbolic links followed as far as the path exists, "." and ".."
// applied, no trailing separator. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_lenient(const std::filesystem::path& path);

// The metadata file's content: one line, keys in publication order, ASCII.
std::string metadata_json(std::string_view slug, std::string_view commit_sha, std::string_view published_at,
                          std::string_view generation, std::string_view source_hash);

// The line the run sends when the semantic components are not available.
extern const std::string_view SEMANTIC_SKIPPED_LINE;

}  // namespace detail
}  // namespace vorlan::indexer
