// The registry of indexed repositories: one row per slug in "registry.db",
// holding where the repository lives, the outcome of its last index run and the
// per-repository choices that later runs reuse.
//
// A Registry is opened per run, command or request and closed again. Opening a
// path whose file does not exist is fine: reads then see no rows, and the first
// write creates the file (and its directory). Reads also work where nothing can
// be written: a read-only mount, a full disk. Every failure throws
// vorlan::sqlite::SqliteError (or vorlan::Error for the directory); a file that
// is damaged, a companion file ("-wal", "-shm") that is not a regular file, or
// a disk that is full throws its RegistryFileError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/sqlite.hpp"

namespace vorlan::registry {

inline constexpr std::string_view INDEXING_STATUS = "indexing";
inline constexpr std::string_view INDEXED_STATUS = "indexed";
inline constexpr std::string_view PARTIAL_STATUS = "partial";
inline constexpr std::string_view DEGRADED_STATUS = "degraded";
inline constexpr std::string_view FAILED_STATUS = "failed";
// Origin of a failure recorded by an index run that stopped.
inline constexpr std::string_view ORIGIN_FAILED_HARD = "index-run";
// Origin of the mark a removal sets on the row before it deletes anything: a
// row that still carries it belongs to a removal that did not finish.
inline constexpr std::string_view ORIGIN_REMOVAL = "removal";
// Language of a repository without a SCIP language.
inline constexpr std::string_view UNKNOWN_LANGUAGE = "unknown";

// The outcome a run records, as an enum; its text (the constants above) only
// where it is stored or shown.
enum class Status { INDEXING, INDEXED, PARTIAL, DEGRADED, FAILED };

// The registry file cannot serve at all: it is not a database or is
// malformed ("registry <path> is damaged (<SQLite's text>) — move it aside;
// indexing a repository again records it anew"), it or a file SQLite keeps
// beside it is not a regular file ("<path>-wal is a directory, not a regular
// file — move it aside"), or a write found the disk full ("cannot write the
// registry <path>: the disk is full"). One line, meant for the user; SQLite's
// failure, when there was one, is attached as its cause.
class RegistryFileError : public sqlite::SqliteError {
 public:
  using SqliteError::SqliteError;
  const char* type_name() const noexcept override { return "RegistryFileError"; }
};
std::string_view to_text(Status status) noexcept;
// The status a stored text names; none for any other text (a row an older
// release wrote, such as "search-only", which is still shown as stored).
std::optional<Status> status_from_text(std::string_view text) noexcept;

// How the SCIP stage of a run ended. Rows written by older releases may hold
// other texts ("legacy", empty), which a row keeps (StoredScipState).
enum class ScipState { AVAILABLE, FAILED, UNAVAILABLE, DISABLED, UNSUPPORTED };
std::string_view to_text(ScipState state) noexcept;
// The state a stored text names; none for any other text.
std::optional<ScipState> scip_state_from_text(std::string_view text) noexcept;

// A value of one of the row's stored vocabularies: a member of E, or a text
// this release never writes (as an older release stored it: the status
// "search-only", the SCIP state "legacy"), kept so that it is shown as
// stored. A text becomes a value only where a row is read (from_text), and a
// value a text only where it is stored or shown (text()).
template <class E, std::optional<E> (*FROM_TEXT)(std::string_view) noexcept>
class Stored {
 public:
  // The empty text, which names no member.
  Stored() = default;
  Stored(E member) noexcept : member_(member) {}  // a member is always a value

  static Stored from_text(std::string_view text) {
    Stored value;
    value.member_ = FROM_TEXT(text);
    if (!value.member_) value.other_ = std::string(text);
    return value;
  }

  // None for a text this release never writes.
  std::optional<E> member() const noexcept { return member_; }
  // The text as stored.
  std::string_view text() const noexcept { return member_ ? to_text(*member_) : std::string_view(other_); }

  bool operator==(const Stored&) const = default;
  bool operator==(E member) const noexcept { return member_ == member; }
  // Whether the stored text is `text`.
  bool operator==(std::string_view text) const noexcept { return this->text() == text; }
  friend std::ostream& operator<<(std::ostream& out, const Stored& value) { return out << value.text(); }

 private:
  std::optional<E> member_;
  std::string other_;  // the text, when it names no member
};
using StoredStatus = Stored<Status, status_from_text>;
using StoredScipState = Stored<ScipState, scip_state_from_text>;

// The SCIP stage outcome of one run, as stored; an omitted field is none.
struct ScipStageFields {
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> failure_reason = std::nullopt;
  std::optional<std::string> failure_stderr = std::nullopt;
  std::optional<std::string> failed_at_sha = std::nullopt;
  bool operator==(const ScipStageFields&) const = default;
};

// One registry row. A plain value: it stays usable after the registry closed.
struct RegisteredRepo {
  std::string slug;
  std::string path;
  std::string language;
  std::optional<std::string> commit_sha = std::nullopt;
  StoredStatus status;
  std::optional<std::string> status_reason = std::nullopt;
  std::optional<std::string> status_origin = std::nullopt;
  std::optional<std::string> status_stderr = std::nullopt;
  std::string last_indexed;  // ISO-8601 UTC, always set
  bool scip_enabled = true;
  std::optional<std::string> language_override = std::nullopt;
  std::optional<std::string> scheme_override = std::nullopt;
  std::vector<std::string> semantic_include = {};
  std::optional<std::string> semantic_indexed_at = std::nullopt;
  bool semantic_declined = false;
  std::optional<StoredScipState> scip_state = std::nullopt;
  std::optional<std::string> scip_failure_reason = std::nullopt;
  std::optional<std::string> scip_failure_stderr = std::nullopt;
  std::optional<std::string> scip_failed_at_sha = std::nullopt;
  std::optional<std::int64_t> tracked_files = std::nullopt;
  bool operator==(const RegisteredRepo&) const = default;
};

struct UpsertOptions {
  std::optional<std::string> scheme_override = std::nullopt;
  std::vector<std::string> semantic_include = {};
  std::optional<std::string> language_override = std::nullopt;
  bool scip_enabled = true;
  // Stored as given; none clears an earlier reason.
  std::optional<std::string> status_reason = std::nullopt;
  // Replaces the stored stage fields; none keeps them.
  std::optional<ScipStageFields> scip_stage = std::nullopt;
};

class Registry {
 public:
  explicit Registry(std::filesystem::path path);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void close();

  std::optional<RegisteredRepo> get(std::string_view slug);
  // Every row, ordered by slug.
  std::vector<RegisteredRepo> list();

  // Inserts or updates the slug's row: rewrites path, language, commit, status
  // and the persisted choices, stamps last_indexed with the current UTC time and
  // clears the origin and error text of an earlier failure.
  void upsert(std::string_view slug, std::string_view path, std::string_view language,
              const std::optional<std::string>& commit_sha, Status status, const UpsertOptions& options = {});
  // As above with the status as stored text (rows written as another release
  // stored them).
  void upsert(std::string_view slug, std::string_view path, std::string_view language,
              const std::optional<std::string>& commit_sha, std::string_view status,
              const UpsertOptions& options = {});

  // Records a failed run: status "failed" with origin, reason and complete text.
  // Creates the row when the slug has none; keeps its commit and choices.
  void record_failure(std::string_view slug, std::string_view path, std::string_view language,
                      std::string_view origin, std::string_view reason, std::string_view text);

  // Runs `body` in one immediate transaction: this connection holds the
  // registry's write lock from before `body` reads until after it writes, so
  // what another process checks and writes cannot come between (it waits up
  // to the busy timeout). What `body` wrote is committed also when it throws
  // (a refusal writes nothing; a failure it recorded must stay), then the
  // exception passes on (a commit or rollback that fails on the way never
  // hides it). Not reentrant.
  void exclusive(const std::function<void()>& body);

  // True when a row was removed.
  bool forget(std::string_view slug);
  // The number of git-tracked files at HEAD of the last publication.
  void mark_tracked_files(std::string_view slug, std::int64_t count);
  // Stamps semantic_indexed_at with the current UTC time.
  void mark_semantic_indexed(std::string_view slug);
  void set_semantic_declined(std::string_view slug, bool declined);

 private:
  // Opens (creating when `create`) the database; false when it does not exist.
  // A read-only mount or a full disk, where the write-ahead log cannot be
  // opened, still reads (sqlite::open_for_reading); a write then opens the
  // file for writing again and fails with the reason.
  bool ensure_open(bool create);
  // Ends an open transaction without its writes; never throws.
  void rollback_quietly() noexcept;

  std::filesystem::path path_;
  sqlite::Connection conn_;
  // conn_ reads a file nothing could be written beside (see ensure_open).
  bool reading_only_ = false;
};

// A recovery hint for a failed or degraded row, or none.
std::optional<std::string> recovery_for(const RegisteredRepo& row);
// Where the row's recorded failure came from.
std::string origin_of(const RegisteredRepo& row);

}  // namespace vorlan::registry
