// The outside programs of an index run: the runner of external pipeline steps, SCIP language detection and tool gates, one SCIP enrichment
// attempt, and the support around each Zoekt build.
//
// Every program is started from an argument list, never through a shell, and
// looked up on PATH. Nothing here keeps state; every function may be called
// from any thread and blocks until its children have exited. Ctrl+C during a
// wait ends the child and surfaces as vorlan::Interrupted.
//
// Names in `detail` are the index run's own helpers: other modules use only
// the names outside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/config/config.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/registry/registry.hpp"

namespace vorlan::indexer {


// ---------------------------------------------------------------- errors

// A step of the indexing pipeline failed (a program exited non-zero, the
// repository has no commit, a SCIP tool is missing or too old, a guard of the
// index run refused, or a stage failed and its failure was passed on).
VORLAN_DEFINE_ERROR(IndexingError, Error);
// A pipeline step's program was not found on PATH.
VORLAN_DEFINE_ERROR(MissingBinaryError, IndexingError);
// No SCIP language applies to the repository.
VORLAN_DEFINE_ERROR(UnsupportedLanguageError, Error);

// ---------------------------------------------------------------- steps

using EnvOverlay = std::map<std::string, std::string>;

// What the step runner returns for a program that exited with status 0. The
// outputs are text: UTF-8 with replacement characters for undecodable bytes,
// every "\r\n" and lone "\r" turned into "\n".
struct StepResult {
  std::vector<std::string> args;
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const StepResult&) const = default;
};

// ---------------------------------------------------------------- SCIP

// A SCIP language with the argument list of its indexer.
struct LanguageIndexer {
  std::string language;
  std::vector<std::string> indexer_cmd;
  bool operator==(const LanguageIndexer&) const = default;
};

// The SCIP language of the repository's git-tracked paths, `index` as
// git::list_index gave it for `repo_path`: the table suffix with the most
// entries outside ignored directories wins; ties go by ".ts", ".tsx", ".py",
// ".java", ".kt", ".swift". Reads no file. Throws UnsupportedLanguageError
// when no entry has a table suffix.
LanguageIndexer detect_language(const std::filesystem::path& repo_path, const std::vector<git::IndexEntry>& index);

// (major, minor, patch); components saturate at the largest value.
using VersionTriple = std::array<std::uint64_t, 3>;
inline constexpr VersionTriple MIN_SCIP_VERSION{0, 9, 0};
inline constexpr VersionTriple MIN_SCIP_SWIFT_VERSION{0, 3, 0};

// The leftmost "v?D.D.D" (ASCII digit runs) of `output`, or none.
std::optional<VersionTriple> parse_scip_version(std::string_view output);
// "1.2.3"
std::string version_text(const VersionTriple& version);

// Throw IndexingError when `scip` (resp. `scip-swift`) is not on PATH or
// reports a version older than the minimum. A version text that cannot be
// read passes. Other start failures pass through.
void check_scip_version();
void check_scip_swift_version();

// How long the SCIP indexer, and then the converter, may run.
inline constexpr std::chrono::milliseconds SCIP_STEP_TIME_LIMIT = std::chrono::hours(1);

// The outcome of one SCIP enrichment attempt.
struct ScipAttempt {
  registry::ScipState state = registry::ScipState::FAILED;  // AVAILABLE, FAILED or UNAVAILABLE
  std::optional<std::string> reason;         // one line
  std::optional<std::string> stderr_text;    // the complete error output
  std::optional<std::filesystem::path> db_path;           // set exactly when "available"
  bool operator==(const ScipAttempt&) const = default;
};

namespace detail {

// ------------------------------------------------------------ step runner

// Runs `cmd` (program first) in `cwd` with `env` laid over a copy of the
// process environment (`unset_env` removed first) and waits, at most
// `time_limit` when one is given.
// Throws MissingBinaryError ("<step> failed: <program> not found on PATH — run
// setup.sh", the start failure as cause) when the program or `cwd` does not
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

struct SuffixIndexer {
  std::string suffix;
  LanguageIndexer indexer;
};
// Suffix -> (SCIP language, indexer argument list), in table order.
extern const std::vector<SuffixIndexer> LANGUAGE_INDEXERS;
// Tie-break order of detection.
extern const std::vector<std::string> EXT_PRIORITY;
// SCIP language -> indexer argument list, one entry per language in order of
// first appearance in LANGUAGE_INDEXERS.
extern const std::vector<LanguageIndexer> INDEXER_BY_LANGUAGE;
// The indexer argument list of `language`, or none for a language outside
// INDEXER_BY_LANGUAGE.
std::optional<std::vector<std::string>> indexer_for_language(std::string_view language);
// The SCIP languages, sorted (the command line's --language choices).
std::vector<std::string> scip_languages();

extern const std::array<std::string_view, 2> BASH_SHIM_TOKENS;
extern const std::string_view BASH_SHIM_REMEDY;

// "<stdout>\n<stderr>" of `scip --version` (resp. `scip-swift --version`), run
// in the caller's directory and environment; the exit status is ignored.
// Throws IndexingError ("scip not found on PATH — run setup.sh") when the
// program is not found, the lookup failure attached as cause.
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

// Whole name is <slug>_v<digits>.<digits>.zoekt (slug compared literally).
bool is_zoekt_shard_name(std::string_view slug, std::string_view name);
// A shard name of the slug followed by any text and ending in ".tmp".
bool is_zoekt_tmp_shard_name(std::string_view slug, std::string_view name);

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
// Unsets `zoekt.name`; never fails.
void unpin_zoekt_repo_name(const std::filesystem::path& repo_path);

}  // namespace detail

// Used outside the index run too: the dashboard sizes a slug's shards with
// the same matcher removal uses.
using detail::is_zoekt_shard_name;
using detail::is_zoekt_tmp_shard_name;

}  // namespace vorlan::indexer
