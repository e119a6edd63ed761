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
// entries in the work tree (outside ignored directories and outside a sparse
// checkout) wins; ties go by ".ts", ".tsx", ".py",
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

// The shard names of a slug (the dashboard sizes a slug's shards with the
// matcher removal uses). Whole name is <slug>_v<digits>.<digits>.zoekt (slug
// compared literally).
bool is_zoekt_shard_name(std::string_view slug, std::string_view name);
// A shard name of the slug followed by any text and ending in ".tmp".
bool is_zoekt_tmp_shard_name(std::string_view slug, std::string_view name);

}  // namespace vorlan::indexer
