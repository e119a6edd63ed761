// Internals shared between the files of the indexer module and its tests.
// Other modules do not include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/indexer/toolchain.hpp"
#include "vorlan/indexer/index_run.hpp"

namespace vorlan::indexer::detail {

// ------------------------------------------------------------ step runner

// " — " and what to do about `program` not being on PATH: "run setup.sh" for
// the programs set-up installs; for scip-java and scip-swift, which it does
// not install, where they come from.
std::string not_found_remedy(std::string_view program);

// Runs `cmd` (program first) in `cwd` with `env` laid over a copy of the
// process environment (`unset_env` removed first) and waits, at most
// `time_limit` when one is given.
// Throws MissingBinaryError ("<step> failed: <program> not found on PATH" and
// not_found_remedy, the start failure as cause) when the program or `cwd` does not
// exist; IndexingError ("<step> failed (<cmd joined by blanks>): <first
// visible line of stderr, else of stdout>\n<stdout>\n<stderr>", the
// explanation and its blank left out when both are blank) for a non-zero
// exit or an end by a signal, and ("<step> timed out after <limit> and was
// killed with its process group (<cmd>):\n...") when the limit ran out.
// Other start failures (vorlan::ProcessStartError) pass through. The child
// reads /dev/null: it leads a process group of its own, and one reading the
// caller's terminal would be stopped.
StepResult run(const std::vector<std::string>& cmd, const std::filesystem::path& cwd, std::string_view step,
               const EnvOverlay& env = {}, const std::vector<std::string>& unset_env = {},
               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The overlay that gives a step of a run the temporary directory
// `scratch`/tmp (created here), so that what the step's programs leave in
// TMPDIR when the run is killed goes with the run's scratch directory, which
// the next run sweeps. Throws vorlan::Error when it cannot be created.
EnvOverlay scratch_tmpdir_env(const std::filesystem::path& scratch);

// ------------------------------------------------------------ SCIP tables

extern const std::array<std::string_view, 2> BASH_SHIM_TOKENS;
extern const std::string_view BASH_SHIM_REMEDY;

// "<stdout>\n<stderr>" of `scip --version` (resp. `scip-swift --version`), run
// in the caller's directory and environment; the exit status is ignored.
// Throws IndexingError ("<program> not found on PATH" and not_found_remedy)
// when the program is not found, the lookup failure attached as cause.
std::string scip_version_output();
std::string scip_swift_version_output();

// True when the repository directory itself holds an entry named "*.xcodeproj"
// or "*.xcworkspace".
bool prefers_xcodebuild(const std::filesystem::path& repo_path);
// A new argument list for the Swift indexer: `base_cmd`, then
// "--build-tool xcodebuild" and "--scheme <scheme>" (non-empty scheme only)
// when the repository prefers xcodebuild, then "--cache-dir <cache_dir>".
std::vector<std::string> swift_indexer_cmd(const std::vector<std::string>& base_cmd,
                                           const std::filesystem::path& repo_path,
                                           const std::optional<std::string>& scheme,
                                           const std::filesystem::path& cache_dir);
// The environment overlay of the Java indexer: GRADLE_OPTS with parallel
// execution off, and PATH with the shim directory first when it holds "bash".
EnvOverlay java_indexer_env(const config::Root& root = std::nullopt);
// True when `output` holds both texts of BASH_SHIM_TOKENS.
bool bash_shim_failure(std::string_view output);

// ------------------------------------------------------------ SCIP attempt

// Runs the SCIP tools of `language` over the repository into `scratch`
// ("index.scip", "index.db"). Expected failures are returned as "failed" or
// "unavailable"; InvalidArgumentError for a language outside
// INDEXER_BY_LANGUAGE, start failures other than not-found and SQLite errors
// while checking the database pass through.
// The indexer and the converter each run at most `step_time_limit`; one that
// runs out is killed with its process group and the attempt is "failed" with
// a reason that says so.
ScipAttempt attempt_scip(const std::filesystem::path& repo_path, std::string_view language,
                         const std::optional<std::string>& scheme, std::string_view slug,
                         const std::filesystem::path& scratch, const config::Root& root = std::nullopt,
                         std::chrono::milliseconds step_time_limit = SCIP_STEP_TIME_LIMIT);

// Deletes from a converted SCIP database every document whose path is not in
// `tracked_files`, with its chunks, mentions and definition ranges, and the
// symbols nothing else mentions or defines any more: an indexer that follows
// symbolic links reports files from outside the repository. One transaction;
// returns the number of documents dropped. SQLite errors pass through.
std::size_t keep_tracked_documents(sqlite::Connection& db, const std::vector<std::string>& tracked_files);

// attempt_from_text(exc.what(), state, exc.type_name())
ScipAttempt attempt_from_exception(const Error& exc, registry::ScipState state);
// The first line of `text` holding a visible character (unchanged) as
// reason, else `fallback_reason` when non-empty, else `state`; `text` whole as
// stderr_text.
ScipAttempt attempt_from_text(std::string_view text, registry::ScipState state,
                              const std::optional<std::string>& fallback_reason = std::nullopt);

// ------------------------------------------------------------ Zoekt

// "zoekt-git-index -index <zoekt_dir> -incremental=false -submodules=false <repo_path>"
std::vector<std::string> zoekt_index_cmd(const std::filesystem::path& zoekt_dir, const std::filesystem::path& repo_path);
// The N of the first "attempting to index N total files" in `output`, or none.
std::optional<std::uint64_t> parse_indexed_file_count(std::string_view output);
// "warning: <slug> indexed <n> of <expected> git-tracked files — ..." when the
// reported count is below `expected`; none when it is not, or is not reported.
std::optional<std::string> coverage_shortfall_warning(std::string_view slug, std::uint64_t expected,
                                                      std::string_view output);
// One "warning: <slug>: search leaves out <path> — ..." line for each file
// that `output`, the Zoekt build's standard error, names as left out because
// git cannot read its blob (a partial clone that lacks it), in its order.
std::vector<std::string> unreadable_blob_warnings(std::string_view slug, std::string_view output);

// Removes the slug's stranded temporary shards from data_dir(root)/.zoekt and
// returns those removed, in name order. Never throws a file-system error: a
// file that cannot be removed stays and is left out of the result.
std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(std::string_view slug,
                                              const config::Root& root = std::nullopt);
// Removes the slug's shard files (a vanished one counts as removed; any other
// failure throws vorlan::Error) and then, best effort, its stranded temporary
// shards. Returns the removed paths in name order.
std::vector<std::filesystem::path> remove_zoekt_shards(std::string_view slug,
                                          const config::Root& root = std::nullopt);
// Sets the repository's `zoekt.name` to the slug through the step runner
// (step "git config zoekt.name"); its errors pass through.
void pin_zoekt_repo_name(const std::filesystem::path& repo_path, std::string_view slug);
// How long removing `zoekt.name` may take: git answers in milliseconds, and
// only a repository file it waits on (which the check before it did not
// catch, such as a FIFO an include names) keeps it longer.
inline constexpr std::chrono::milliseconds UNPIN_TIME_LIMIT{10'000};
// Unsets `zoekt.name` in the work tree `repo_path`, unless its files are
// damage git would wait on (git::check_git_files), with git's time limited to
// `time_limit`. Returns why the setting could not be removed: the damage
// (NotAGitRepositoryError's text, naming the file), or git's time running
// out; none when it is removed or was never there to remove (the key
// absent, the work tree gone, no git). Never throws but vorlan::Interrupted.
std::optional<std::string> unpin_zoekt_repo_name(const std::filesystem::path& repo_path,
                                                 std::chrono::milliseconds time_limit = UNPIN_TIME_LIMIT);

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

// The metadata file's content: one line, keys in publication order, ASCII.
std::string metadata_json(std::string_view slug, std::string_view commit_sha, std::string_view published_at,
                          std::string_view generation, std::string_view source_hash);

// The line the run sends when the semantic components are not available.
extern const std::string_view SEMANTIC_SKIPPED_LINE;

}  // namespace vorlan::indexer::detail
