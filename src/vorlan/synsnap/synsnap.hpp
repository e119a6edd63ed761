// The syntax snapshot store: capture of a repository's git-tracked sources
// into a hashed manifest, the syntax database built from it (reusing the rows
// of unchanged files from the previous snapshot), the merge of that database
// into a converted SCIP database, the snapshot's facts row, and the lookups
// the query layer runs on a published snapshot.
//
// Connections and parser pools handed in are owned by the caller: nothing here
// closes what it was given. Every database error passes through unchanged
// (vorlan::sqlite::SqliteError); nothing is turned into an empty result.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/git/git.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::synsnap {

// ---------------------------------------------------------------------------
// Source capture and revalidation

// The largest file that is captured: one of exactly this many bytes is.
inline constexpr std::int64_t MAX_SOURCE_BYTES = 1048576;

// A tracked file cannot be captured: git cannot list the repository, a tracked
// path leads out of it, or an eligible file disappeared or failed to read.
VORLAN_DEFINE_ERROR(SourceCaptureError, Error);
// A tracked eligible source was added, deleted or changed since the capture.
VORLAN_DEFINE_ERROR(SourceChangedError, Error);

// What stat says of a file and changes whenever its bytes may have: a write
// moves the change time, which no caller can set back.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A file's stamp, taken before its bytes were read, and the hash of the bytes.
struct StampedHash {
  FileStamp stamp;
  std::string hash;
  bool operator==(const StampedHash&) const = default;
};
// By path.
using SourceStamps = std::unordered_map<std::string, StampedHash>;

// What an entry of git's index stands for in the work tree. A file the index
// lists as regular but the work tree holds as a symbolic link is a link.
enum class EntryKind { REGULAR, SUBMODULE, SYMLINK };

// One stage-0 entry of git's index.
struct CapturedFile {
  std::string file_path;                  // exactly as git lists it
  std::optional<std::string> language;    // language of the suffix; none when excluded early
  std::optional<std::string> file_hash;   // SHA-256 hex of the bytes; captured files only
  std::optional<std::filesystem::path> source_path;    // scratch copy of those bytes; captured files only
  bool in_scope = false;                  // false: submodule, symlink, ignored directory, outside a sparse checkout
  std::optional<std::string> reason;      // why excluded or not captured; none when captured
  EntryKind kind = EntryKind::REGULAR;
  bool operator==(const CapturedFile&) const = default;
};

struct SourceManifest {
  std::vector<CapturedFile> files;  // one per stage-0 entry, in git's order
  std::string source_hash;          // SHA-256 hex of the entries' fact lines
  // The stamp and hash of every hashed file that had last changed a settling
  // time before the capture began: the same stamp later means the same bytes.
  SourceStamps stamps;
  bool operator==(const SourceManifest&) const = default;
};

// What a capture may leave out.
struct CaptureOptions {
  // Git's index as the caller listed it (git::list_index of the repository):
  // the caller's other uses of the list then see the same files. Null: the
  // capture lists it.
  const std::vector<git::IndexEntry>* listed = nullptr;
  // By path, the hash under which a file's rows will be reused from the
  // previous snapshot (see reusable_hashes): a file whose bytes hash to it is
  // hashed but not copied, since nothing after the capture reads its bytes.
  // Null: every captured file is copied.
  const std::unordered_map<std::string, std::string>* reused = nullptr;
  // The stamps of an earlier capture (SourceManifest::stamps): a file whose
  // stamp is still the recorded one and whose recorded hash is its hash in
  // `reused` is not read again; the recorded hash counts. Null: every file
  // is read.
  const SourceStamps* earlier = nullptr;
  // How long before the capture began a file must have last changed for its
  // stamp to be kept: a file changed again within the file system's
  // timestamp granularity could keep its stamp.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
};

// Lists git's index (unless `options` gives it), classifies every entry, reads each eligible file once
// from the work tree (never following a symbolic link, never waiting on a
// FIFO), hashes it and, unless `options` leaves it out, writes its copy as
// scratch_dir/NNNNNNNN.src (the bytes that were hashed). Creates scratch_dir
// with its parents first. Throws SourceCaptureError (see above); a git child
// that cannot start, git output that is not UTF-8 and a failure to write a
// copy pass through unchanged. Interrupted on Ctrl+C.
SourceManifest capture_sources(const std::filesystem::path& repo_path, const std::filesystem::path& scratch_dir,
                               const CaptureOptions& options = {});

// Scans the work tree again the same way, without copies, and throws
// SourceChangedError when its digest differs from `manifest`'s. A file whose
// stamp is the one in `manifest.stamps` is not read again. Writes nothing.
void validate_sources(const std::filesystem::path& repo_path, const SourceManifest& manifest);

// Replaces the file at `path` with `stamps` in one rename. It is not synced:
// a record lost in a crash only costs the next capture its reads.
void save_source_stamps(const std::filesystem::path& path, const SourceStamps& stamps);
// The stamps saved at `path`; none when it is missing, truncated or not such
// a record (also when it is not a regular file, never waited on, or longer
// than 512 MiB).
SourceStamps load_source_stamps(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Syntax database

// The five file states, in the order of CoverageCounts and of the counts JSON.
inline constexpr std::array<std::string_view, 5> STATE_KEYS = {"parsed", "partial", "failed", "skipped",
                                                                "unsupported"};

// The schema script: syntax_files, syntax_symbols, their three indexes and the
// empty facts table vorlan_snapshot. Run only on a database holding none of them.
extern const std::string_view SYNTAX_SCHEMA;
// The 18 columns of syntax_symbols in table order, joined by ", ".
extern const std::string_view SYNTAX_SYMBOL_COLUMNS;

// Numbers of in-scope files by state.
struct CoverageCounts {
  std::int64_t parsed = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t unsupported = 0;
  bool operator==(const CoverageCounts&) const = default;
  // The count of `state`.
  std::int64_t& of(syntax::FileState state) noexcept;
};

struct SyntaxBuildReport {
  CoverageCounts counts;
  std::int64_t reused_files = 0;  // files whose rows were copied from the previous snapshot
  bool operator==(const SyntaxBuildReport&) const = default;
};

// Called for a file the caller asked to share a parse of: the manifest entry,
// the bytes of its scratch copy and a tree of exactly those bytes, valid only
// during the call. Runs inside the build's open transaction; whatever it
// throws ends the build.
using ParsedHook =
    std::function<void(const CapturedFile& captured, std::string_view data, const syntax::Tree& tree)>;

struct BuildOptions {
  syntax::ParserPool& pool;                          // the worker's pool, used for every parse
  sqlite::Connection* previous = nullptr;            // previous snapshot, only read; may be null
  std::set<std::string, std::less<>> parse_for = {}; // paths whose trees the hook wants
  ParsedHook on_parsed = {};                         // may be empty
  // Unlink each scratch copy once the extraction has read it (the hook's
  // files excepted): for a caller that reads no copy afterwards, so that
  // their removal overlaps the parsing.
  bool remove_copies = false;
  // Threads that parse and walk files, each with a pool of its own; the
  // rows are still written on the calling thread, in manifest order. 0: one
  // per core; 1: every file is extracted on the calling thread with `pool`.
  unsigned workers = 0;
};

// By path, the stored hash of every file of `previous` whose rows
// build_synsnap with `pool` reuses when the captured bytes hash the same: its
// stored grammar identity is the pool's for its language. A language whose
// identity cannot be computed contributes nothing (its files are extracted,
// and fail there).
std::unordered_map<std::string, std::string> reusable_hashes(sqlite::Connection& previous,
                                                             syntax::ParserPool& pool);

// Creates a fresh syntax database at `db_path` (parents created, an existing
// file deleted) from `manifest`. A file whose hash and grammar identity equal
// those the previous snapshot stores for its path has its rows copied instead
// of being extracted; when few files changed, the database starts as a copy
// of the previous snapshot's file and only the changed rows are replaced.
// A file that is extracted or handed to the hook must have its scratch copy
// (an Error names it otherwise); a reused one need not.
// Files in `parse_for` are extracted on the calling thread with `pool`, and
// the hook is called there, in manifest order, after the file's rows. The
// database is scratch: nothing is synced. All rows go in under one
// transaction; on any failure the file keeps only the empty schema, and the
// error passes through unchanged (syntax::SyntaxDependencyError,
// InvalidArgumentError, SqliteError, read errors, the hook's errors,
// Interrupted); when several files fail, the first in manifest order counts.
SyntaxBuildReport build_synsnap(const std::filesystem::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options);

// ---------------------------------------------------------------------------
// Snapshot finalisation and facts

inline constexpr int FORMAT_VERSION = 1;

// A facts row that exists but cannot be trusted.
VORLAN_DEFINE_ERROR(SnapshotCorruptionError, Error);

struct SnapshotFacts {
  std::optional<std::string> generation;
  std::optional<std::string> commit_sha;
  std::optional<std::string> source_hash;
  std::string scip_state;
  std::optional<CoverageCounts> syntax_counts;
  bool scip_outlines = false;
  bool scip_definitions = false;
  bool scip_references = false;
  bool scip_calls = false;
  bool scip_types = false;
  bool operator==(const SnapshotFacts&) const = default;
};

// Merges the syntax tables of the database at `source_path` into `target`
// (a read-write connection to a converted SCIP database), creating the syntax
// schema there when absent. The target is first taken out of WAL mode, so
// that what is written lands in its main file. On a copy error the whole copy
// is rolled back. The converter's own tables are never touched.
void copy_syntax_tables(const std::filesystem::path& source_path, sqlite::Connection& target);

struct FinalizeArgs {
  std::string generation;
  std::string commit_sha;
  std::string published_at;
  std::string source_hash;
  std::string scip_state;
};

// Derives every file's SCIP coverage flags afresh from the SCIP data in the
// same database, writes the single facts row and commits; returns the facts
// stored. The database is left in rollback-journal mode with nothing pending,
// so its main file alone holds the result. On failure (a damaged occurrences
// blob, missing tables, a failing relationship probe) nothing is committed:
// the transaction is rolled back and the error passes through unchanged.
SnapshotFacts finalize_snapshot(sqlite::Connection& conn, const FinalizeArgs& args);

// The facts of the snapshot behind `conn`: from its vorlan_snapshot row, or,
// for a legacy snapshot without that table, derived from its SCIP data
// (scip_state "legacy", no counts) and cached process-wide by database file
// name. Throws SnapshotCorruptionError when the table exists but its row is
// missing or untrustworthy. Never writes. Safe from several threads, each
// with its own connection.
SnapshotFacts read_snapshot_facts(sqlite::Connection& conn);

// ---------------------------------------------------------------------------
// Lookups and capability probes (the lookups never check for their tables:
// call has_syntax_tables first; a missing table is the database's error)

struct FileProviderCoverage {
  std::string state;
  std::optional<std::string> reason;
  bool scip_outline = false;
  bool scip_definition = false;
  bool operator==(const FileProviderCoverage&) const = default;
};

// A table syntax_files exists in the main database.
bool has_syntax_tables(sqlite::Connection& conn);
// A table documents (the converter's) exists in the main database.
bool has_scip_tables(sqlite::Connection& conn);
// The main database has a table global_symbols with a column relationships
// holding at least one non-empty value: the snapshot carries SCIP
// type-relationship data. Database errors pass through unchanged.
bool relationship_data_present(sqlite::Connection& conn);

// The declarations of one file, ordered by selection start byte.
std::vector<syntax::SyntaxSymbol> file_symbols(sqlite::Connection& conn, std::string_view file_path);
// The declaration with this syntax id, or none.
std::optional<syntax::SyntaxSymbol> get_syntax_symbol(sqlite::Connection& conn, std::string_view symbol);

struct FindOptions {
  // Consider only declarations of files without SCIP definition coverage.
  bool uncovered_only = true;
};
// Declarations whose dotted qualified name ends with the dotted `query`,
// compared case-sensitively, in the matcher's order.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(sqlite::Connection& conn, std::string_view query,
                                                      const FindOptions& options = {});

// (state, reason) of a file's row, or ("unknown", none) without a row.
std::pair<std::string, std::optional<std::string>> file_coverage(sqlite::Connection& conn,
                                                                 std::string_view path);
// State, reason and SCIP coverage bits of a file's row, or none without a row.
std::optional<FileProviderCoverage> file_provider_coverage(sqlite::Connection& conn, std::string_view path);

}  // namespace vorlan::synsnap
