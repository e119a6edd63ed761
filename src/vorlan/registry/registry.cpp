/*
 * Stores one row per repository in a shared SQLite file and converts between rows and
 * RegisteredRepo values. Reads and writes run inside translated, which rewords file damage and
 * full disks, and begin with ensure_open, which opens the file on demand. Reads treat a missing
 * file as an empty registry, while writes create it. exclusive puts several of these operations
 * into one transaction on the same connection. The functions at the end derive messages from a row
 * already read and do not touch the database.
 */
#include "vorlan/registry/registry.hpp"

#include <system_error>
#include <utility>

#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/time.hpp"

namespace vorlan::registry {
namespace {

// Runs at each writable opening and does nothing when the table exists. A column added here
// therefore does not appear in registry files made earlier.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS repos (
  slug TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  language TEXT NOT NULL,
  commit_sha TEXT,
  status TEXT NOT NULL,
  status_reason TEXT,
  status_origin TEXT,
  status_stderr TEXT,
  last_indexed TEXT NOT NULL,
  scip_enabled INTEGER NOT NULL DEFAULT 1,
  language_override TEXT,
  scheme_override TEXT,
  semantic_include TEXT NOT NULL DEFAULT '[]',
  semantic_indexed_at TEXT,
  semantic_declined INTEGER NOT NULL DEFAULT 0,
  scip_state TEXT,
  scip_failure_reason TEXT,
  scip_failure_stderr TEXT,
  scip_failed_at_sha TEXT,
  tracked_files INTEGER
);
)sql";

// read_row reads by position, from slug at 0 to tracked_files at 19, so a change of order or a new
// column has to be made in both places.
constexpr std::string_view COLUMNS =
    "slug, path, language, commit_sha, status, status_reason, status_origin, status_stderr, "
    "last_indexed, scip_enabled, language_override, scheme_override, semantic_include, "
    "semantic_indexed_at, semantic_declined, scip_state, scip_failure_reason, scip_failure_stderr, "
    "scip_failed_at_sha, tracked_files";

// An empty list becomes [], the same text as the column's default.
std::string encode_prefixes(const std::vector<std::string>& prefixes) {
  Json arr = Json::array();
  for (const auto& p : prefixes) arr.push_back(p);
  return dump_json(arr, JSON_COMPACT_UTF8);
}

std::vector<std::string> decode_prefixes(const std::string& text) {
  std::vector<std::string> out;
  // Text that is not valid JSON gives a discarded value instead of an exception. That is no array,
  // so the result is an empty list; array items that are not strings are skipped.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

RegisteredRepo read_row(const sqlite::Statement& st) {
  RegisteredRepo r;
  r.slug = st.column_text(0);
  r.path = st.column_text(1);
  r.language = st.column_text(2);
  r.commit_sha = st.column_opt_text(3);
  r.status = StoredStatus::from_text(st.column_text(4));
  r.status_reason = st.column_opt_text(5);
  r.status_origin = st.column_opt_text(6);
  r.status_stderr = st.column_opt_text(7);
  r.last_indexed = st.column_text(8);
  r.scip_enabled = st.column_int(9) != 0;
  r.language_override = st.column_opt_text(10);
  r.scheme_override = st.column_opt_text(11);
  r.semantic_include = decode_prefixes(st.column_text(12));
  r.semantic_indexed_at = st.column_opt_text(13);
  r.semantic_declined = st.column_int(14) != 0;
  // A NULL column leaves scip_state unset, which origin_of and recovery_for treat differently from
  // a recorded state.
  if (std::optional<std::string> state = st.column_opt_text(15)) r.scip_state = StoredScipState::from_text(*state);
  r.scip_failure_reason = st.column_opt_text(16);
  r.scip_failure_stderr = st.column_opt_text(17);
  r.scip_failed_at_sha = st.column_opt_text(18);
  r.tracked_files = st.column_opt_int(19);
  return r;
}

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Runs `body`, turning SQLite's word for a damaged file or a full disk into
// the line the user needs: which file, and what to do about it.
template <class F>
decltype(auto) translated(const std::filesystem::path& path, F&& body) {
  try {
    return body();
  } catch (const RegistryFileError&) {
    // An inner call has already worded this error, as when upsert runs inside exclusive, so it
    // passes on unchanged.
    throw;
  } catch (const sqlite::SqliteError& e) {
    if (e.damaged_file())
      throw RegistryFileError("registry " + path.string() + " is damaged (" + e.what() +
                                  ") \xe2\x80\x94 move it aside; indexing a repository again records it anew",
                              std::current_exception());
    if (e.disk_full())
      throw RegistryFileError("cannot write the registry " + path.string() + ": the disk is full",
                              std::current_exception());
    // Other database errors, such as a lock that was not released in time, keep their type so that
    // callers can tell them apart.
    throw;
  }
}

}  // namespace

std::string_view to_text(Status status) noexcept {
  switch (status) {
    case Status::INDEXING: return INDEXING_STATUS;
    case Status::INDEXED: return INDEXED_STATUS;
    case Status::PARTIAL: return PARTIAL_STATUS;
    case Status::DEGRADED: return DEGRADED_STATUS;
    case Status::FAILED: return FAILED_STATUS;
  }
  // Reached just for a value outside the enumeration, which is reported as failed.
  return FAILED_STATUS;
}

std::optional<Status> status_from_text(std::string_view text) noexcept {
  // Searching through to_text keeps both directions in agreement, but a new Status also has to be
  // added to this list or its text will not be recognised.
  for (Status s : {Status::INDEXING, Status::INDEXED, Status::PARTIAL, Status::DEGRADED, Status::FAILED})
    if (to_text(s) == text) return s;
  return std::nullopt;
}

namespace {
// Serves both conversions below, so a state and its text are paired in one place.
constexpr std::pair<ScipState, std::string_view> SCIP_STATES[] = {
    {ScipState::AVAILABLE, "available"}, {ScipState::FAILED, "failed"},
    {ScipState::UNAVAILABLE, "unavailable"}, {ScipState::DISABLED, "disabled"},
    {ScipState::UNSUPPORTED, "unsupported"},
};
}  // namespace

std::string_view to_text(ScipState state) noexcept {
  for (const auto& [s, text] : SCIP_STATES)
    if (s == state) return text;
  return "unsupported";
}

std::optional<ScipState> scip_state_from_text(std::string_view text) noexcept {
  for (const auto& [s, t] : SCIP_STATES)
    if (t == text) return s;
  return std::nullopt;
}

// Opens an existing file at once, so damage shows up at construction. A missing file is left
// missing, and the false that reports it is not an error.
Registry::Registry(std::filesystem::path path) : path_(std::move(path)) {
  translated(path_, [&] { return ensure_open(/*create=*/false); });
}

Registry::~Registry() = default;

// Not final: the next operation opens the file again through ensure_open.
void Registry::close() { conn_.close(); }

namespace {

sqlite::Connection open_writable(const std::filesystem::path& path) {
  // Index runs, the dashboard and the command line share this file.
  sqlite::Connection c = sqlite::open_shared(path, sqlite::OpenMode::ReadWriteCreate);
  // In write-ahead-log mode readers (the dashboard reads it many times a
  // second) never hold up a writer such as an index run, nor a writer them.
  // The mode is kept in the file. A registry made in rollback mode switches at
  // an opening that can have it alone for a moment; until then it works as it is.
  sqlite::Statement mode = c.prepare("PRAGMA journal_mode");
  if (!mode.step() || mode.column_text(0) != "wal") {
    // Ends the query before the mode change, as an unfinished read on the file would stand in its
    // way.
    mode = {};
    try {
      c.exec("PRAGMA journal_mode = WAL");
    } catch (const sqlite::SqliteError&) {
    }
  }
  // Stands outside the try block above, so a file that cannot be written is reported to
  // ensure_open, which may then fall back to reading.
  c.exec(SCHEMA);
  return c;
}

}  // namespace

// With `create` set this returns true or throws. Without it, false means there is nothing to read,
// either because the file is missing or because it has no repos table and cannot be written.
bool Registry::ensure_open(bool create) {
  // Inside exclusive the connection is already writable, so nested operations return here and stay
  // in its transaction. Going on would close the connection and lose it.
  if (conn_.is_open() && !(create && reading_only_)) return true;
  // A write after a read that could only read: open for writing, which
  // reports why it cannot.
  conn_.close();
  reading_only_ = false;
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing for a read
  // instead of throwing.
  if (!create && !std::filesystem::exists(path_, ec)) return false;
  // SQLite's own word for these names no file ("unable to open database
  // file", "disk I/O error"), or it waits on a FIFO.
  if (std::optional<std::string> problem = sqlite::database_file_problem(path_))
    throw RegistryFileError(*problem + " \xe2\x80\x94 move it aside");
  if (create && path_.has_parent_path()) vorlan::create_directories(path_.parent_path());
  try {
    conn_ = open_writable(path_);
  } catch (const sqlite::SqliteError& e) {
    // A write has no use for a connection that can only read, so it gets the error itself.
    if (create || !e.cannot_write()) throw;
    // Reading needs no write: on a read-only mount or a full disk the rows
    // are still there to be shown.
    sqlite::Connection c = sqlite::open_for_reading(path_);
    // The table cannot be created here, so its absence reads as an empty registry. conn_ is
    // assigned after this check and stays closed on false.
    if (!c.has_table("repos")) return false;
    conn_ = std::move(c);
    reading_only_ = true;
  }
  return true;
}

std::optional<RegisteredRepo> Registry::get(std::string_view slug) {
  return translated(path_, [&]() -> std::optional<RegisteredRepo> {
    if (!ensure_open(false)) return std::nullopt;
    auto st = conn_.prepare("SELECT " + std::string(COLUMNS) + " FROM repos WHERE slug = ?");
    st.bind(1, slug);
    if (!st.step()) return std::nullopt;
    return read_row(st);
  });
}

std::vector<RegisteredRepo> Registry::list() {
  return translated(path_, [&] {
    std::vector<RegisteredRepo> rows;
    if (!ensure_open(false)) return rows;
    auto st = conn_.prepare("SELECT " + std::string(COLUMNS) + " FROM repos ORDER BY slug");
    while (st.step()) rows.push_back(read_row(st));
    return rows;
  });
}

// Groups several registry calls of `body` under one write lock. Calls cannot be nested, because
// SQLite refuses a BEGIN inside an open transaction.
void Registry::exclusive(const std::function<void()>& body) {
  translated(path_, [&] {
    ensure_open(true);
    // IMMEDIATE takes the write lock before the body reads, so no other process can change a row
    // between the body's read and its write.
    conn_.exec("BEGIN IMMEDIATE");
    try {
      body();
    } catch (...) {
      // A transaction SQLite already rolled back (as on a full disk) has
      // nothing left to keep; whatever ends it, the body's failure is the one
      // that passes on.
      if (conn_.in_transaction()) {
        try {
          // What the body wrote before it threw is kept, not undone: a failure stored with
          // record_failure just before the exception stays recorded. A rollback happens only if
          // this commit fails.
          conn_.exec("COMMIT");
        } catch (...) {
          rollback_quietly();
        }
      }
      throw;
    }
    try {
      conn_.exec("COMMIT");
    } catch (...) {
      // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
      // would then fail.
      rollback_quietly();
      throw;
    }
  });
}

void Registry::rollback_quietly() noexcept {
  // ROLLBACK without an open transaction is an error in itself. Errors are swallowed below so that
  // the caller's original exception is the one that gets out.
  if (!conn_.in_transaction()) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (...) {
  }
}

void Registry::upsert(std::string_view slug, std::string_view path, std::string_view language,
                      const std::optional<std::string>& commit_sha, Status status, const UpsertOptions& o) {
  upsert(slug, path, language, commit_sha, to_text(status), o);
}

void Registry::upsert(std::string_view slug, std::string_view path, std::string_view language,
                      const std::optional<std::string>& commit_sha, std::string_view status,
                      const UpsertOptions& o) {
  return translated(path_, [&] {
    ensure_open(true);
    // When no SCIP stage is given, ?16 is 0 and an existing row keeps its four scip_state and
    // failure columns. A new row takes the defaults of ScipStageFields.
    const bool stage = o.scip_stage.has_value();
    const ScipStageFields f = o.scip_stage.value_or(ScipStageFields{});
    // The origin and stderr of an earlier failure are cleared, so they do not linger beside the
    // new status. semantic_indexed_at, semantic_declined and tracked_files are not named, so an
    // update preserves them and a new row gets the column defaults.
    auto st = conn_.prepare(R"sql(
INSERT INTO repos (slug, path, language, commit_sha, status, status_reason, status_origin,
                   status_stderr, last_indexed, scip_enabled, language_override, scheme_override,
                   semantic_include, scip_state, scip_failure_reason, scip_failure_stderr,
                   scip_failed_at_sha)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT(slug) DO UPDATE SET
  path = excluded.path, language = excluded.language, commit_sha = excluded.commit_sha,
  status = excluded.status, status_reason = excluded.status_reason, status_origin = NULL,
  status_stderr = NULL, last_indexed = excluded.last_indexed,
  scip_enabled = excluded.scip_enabled, language_override = excluded.language_override,
  scheme_override = excluded.scheme_override, semantic_include = excluded.semantic_include,
  scip_state = CASE WHEN ?16 THEN excluded.scip_state ELSE repos.scip_state END,
  scip_failure_reason = CASE WHEN ?16 THEN excluded.scip_failure_reason ELSE repos.scip_failure_reason END,
  scip_failure_stderr = CASE WHEN ?16 THEN excluded.scip_failure_stderr ELSE repos.scip_failure_stderr END,
  scip_failed_at_sha = CASE WHEN ?16 THEN excluded.scip_failed_at_sha ELSE repos.scip_failed_at_sha END
)sql");
    st.bind(1, slug).bind(2, path).bind(3, language).bind(4, commit_sha).bind(5, status);
    st.bind(6, o.status_reason).bind(7, utc_now_iso()).bind(8, o.scip_enabled ? 1 : 0);
    st.bind(9, o.language_override).bind(10, o.scheme_override).bind(11, encode_prefixes(o.semantic_include));
    st.bind(12, f.state).bind(13, f.failure_reason).bind(14, f.failure_stderr).bind(15, f.failed_at_sha);
    st.bind(16, stage ? 1 : 0);
    st.run();
  });
}

void Registry::record_failure(std::string_view slug, std::string_view path, std::string_view language,
                              std::string_view origin, std::string_view reason, std::string_view text) {
  return translated(path_, [&] {
    ensure_open(true);
    // An existing row keeps its commit, last_indexed time, options and SCIP columns, so a failed
    // run does not erase what the last one recorded. The time in ?8 is used for a new row alone,
    // where last_indexed must not be NULL.
    auto st = conn_.prepare(R"sql(
INSERT INTO repos (slug, path, language, status, status_reason, status_origin, status_stderr,
                   last_indexed)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT(slug) DO UPDATE SET
  path = excluded.path, language = excluded.language, status = excluded.status,
  status_reason = excluded.status_reason, status_origin = excluded.status_origin,
  status_stderr = excluded.status_stderr
)sql");
    // The values follow the placeholders, with the reason before the origin, which is the reverse
    // of the parameter order.
    st.bind_all(slug, path, language, FAILED_STATUS, reason, origin, text, utc_now_iso());
    st.run();
  });
}

bool Registry::forget(std::string_view slug) {
  return translated(path_, [&] {
    if (!ensure_open(false)) return false;
    auto st = conn_.prepare("DELETE FROM repos WHERE slug = ?");
    st.bind(1, slug);
    st.run();
    // Counts the rows of the DELETE just run, so no other statement may come between. False means
    // that the slug was not registered.
    return conn_.changes() > 0;
  });
}

// An unknown slug matches no row, and nothing reports that; the same holds for the two setters
// below. The row has to exist first, through upsert or record_failure.
void Registry::mark_tracked_files(std::string_view slug, std::int64_t count) {
  return translated(path_, [&] {
    ensure_open(true);
    conn_.prepare("UPDATE repos SET tracked_files = ? WHERE slug = ?").bind_all(count, slug).run();
  });
}

void Registry::mark_semantic_indexed(std::string_view slug) {
  return translated(path_, [&] {
    ensure_open(true);
    conn_.prepare("UPDATE repos SET semantic_indexed_at = ? WHERE slug = ?").bind_all(utc_now_iso(), slug).run();
  });
}

void Registry::set_semantic_declined(std::string_view slug, bool declined) {
  return translated(path_, [&] {
    ensure_open(true);
    conn_.prepare("UPDATE repos SET semantic_declined = ? WHERE slug = ?")
        .bind_all(declined ? 1 : 0, slug)
        .run();
  });
}

std::optional<std::string> recovery_for(const RegisteredRepo& row) {
  // Tested before the general FAILED case, because an unfinished removal is also stored as failed
  // and advice to reindex would be wrong for it.
  if (row.status == Status::FAILED && row.status_origin == ORIGIN_REMOVAL)
    return "finish the removal with: vorlan forget " + row.slug;
  if (row.status == Status::FAILED)
    return "fix the cause above, then run: vorlan reindex " + row.slug;
  if (row.status == Status::DEGRADED) {
    if (row.scip_state == ScipState::UNAVAILABLE) {
      // Set-up installs the converter and the TypeScript and Python indexers,
      // not the Java and Swift ones.
      if (row.language == "java" || row.language == "swift")
        return "install the missing SCIP tools (setup.sh installs scip; scip-" + row.language +
               " comes from its own releases), then run: vorlan index " + row.path + " --scip";
      return "install the missing SCIP tools with setup.sh, then run: vorlan index " + row.path + " --scip";
    }
    // Covers degraded rows in any other SCIP state, including those with none recorded.
    return "fix the SCIP failure, then run: vorlan index " + row.path + " --scip";
  }
  // Rows that are neither failed nor degraded need no action from the user.
  return std::nullopt;
}

std::string origin_of(const RegisteredRepo& row) {
  // A recorded origin wins over the status. The two known values get a phrase, and other text is
  // returned as stored.
  if (!empty(row.status_origin)) {
    if (*row.status_origin == ORIGIN_FAILED_HARD) return "index run failed";
    if (*row.status_origin == ORIGIN_REMOVAL) return "removal did not finish";
    return *row.status_origin;
  }
  if (row.status == Status::DEGRADED) {
    const std::string_view state = row.scip_state ? row.scip_state->text() : std::string_view();
    // A row without a state reads "SCIP enrichment failed"; otherwise the state's own text ends
    // the phrase.
    return "SCIP enrichment " + std::string(state.empty() ? "failed" : state);
  }
  if (row.status == Status::FAILED) return "index run failed";
  return "unknown";
}

}  // namespace vorlan::registry
