// Snapshot finalisation: the merge of a syntax database into the converted
// SCIP database, per-file and snapshot-level SCIP capability, the facts row.
//
// A finished snapshot file is later copied byte for byte, so whatever is
// written here must be in the main database file when the caller closes it:
// a converted database arrives in WAL mode and is switched to a rollback
// journal before anything is written.

#include <sqlite3.h>

#include "vorlan/common/text.hpp"
#include "vorlan/occdecode/occdecode.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace fs = std::filesystem;

namespace vorlan::synsnap {
namespace {

// Leaves WAL mode (checkpointing what the WAL holds into the main file) so
// that every later commit lands in the main file. Fails when another
// connection keeps the database in WAL mode.
void use_rollback_journal(sqlite::Connection& conn) {
  auto mode = conn.prepare("PRAGMA main.journal_mode");
  std::string current = mode.step() ? ascii_lower(mode.column_text(0)) : std::string();
  // Dropping the statement ends its read: SQLite refuses to leave WAL mode while another statement
  // of the same connection is still running.
  mode = sqlite::Statement();
  if (current != "wal") return;
  auto change = conn.prepare("PRAGMA main.journal_mode = DELETE");
  std::string now = change.step() ? ascii_lower(change.column_text(0)) : std::string();
  if (now == "wal") throw sqlite::SqliteError("cannot leave WAL journal mode: the database is in use");
}

// One list serves both the INSERT and the SELECT, so values pair up by column name even if the two
// tables declare their columns in a different order.
constexpr std::string_view SYNTAX_FILES_COLUMNS =
    "file_path, language, file_hash, parser_identity, in_scope, state, reason, scip_outline, scip_definition";

}  // namespace

// Adds the scratch rows to whatever the target already holds; nothing is deleted first. Both
// tables are filled in one transaction, so the target gets files and symbols together or neither.
// The journal switch comes before BEGIN because SQLite cannot leave WAL mode inside a transaction.
void copy_syntax_tables(const fs::path& source_path, sqlite::Connection& target) {
  sqlite::wait_when_busy(target);
  use_rollback_journal(target);
  // The presence of syntax_files stands for the whole schema: syntax_symbols is not tested
  // separately.
  if (!detail::has_table(target, "syntax_files")) target.exec(SYNTAX_SCHEMA);
  sqlite::ScopedAttach attach(target, source_path, "syntax_scratch");
  target.exec("BEGIN");
  try {
    target.exec("INSERT INTO main.syntax_files (" + std::string(SYNTAX_FILES_COLUMNS) + ") SELECT " +
                std::string(SYNTAX_FILES_COLUMNS) + " FROM syntax_scratch.syntax_files");
    target.exec("INSERT INTO main.syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) + ") SELECT " +
                std::string(SYNTAX_SYMBOL_COLUMNS) + " FROM syntax_scratch.syntax_symbols");
  } catch (...) {
    try {
      // SQLite may already have ended the transaction itself, for instance on a full disk, and
      // ROLLBACK then fails. That second error is dropped so that the caller sees the first one.
      target.exec("ROLLBACK");
    } catch (const sqlite::SqliteError&) {
    }
    throw;
  }
  target.exec("COMMIT");
  // Detaching waits for COMMIT, since SQLite will not detach a database that an open transaction
  // is using.
  attach.detach();
}

namespace detail {

bool has_scip_conversion_tables(sqlite::Connection& conn) { return has_table(conn, "documents"); }

// Derives capability from the data itself. A file with an enclosing range counts for outlines; a
// file with a non-local definition occurrence counts for outlines and definitions, which keeps
// definition_paths a subset. If a.py has only a range and b.py only such a definition,
// outline_paths holds both and definition_paths just b.py. Without a documents table the result
// stays empty.
CapabilityFacts scip_capability_facts(sqlite::Connection& conn) {
  CapabilityFacts facts;
  if (!has_scip_conversion_tables(conn)) return facts;

  bool enclosing = false;
  {
    auto st = conn.prepare(
        "SELECT DISTINCT d.relative_path FROM defn_enclosing_ranges AS r "
        "JOIN documents AS d ON d.id = r.document_id");
    while (st.step()) {
      enclosing = true;
      facts.outline_paths.insert(st.column_text(0));
    }
  }

  bool non_local = false;
  auto st = conn.prepare(
      "SELECT d.relative_path, c.occurrences FROM chunks AS c JOIN documents AS d ON d.id = c.document_id");
  while (st.step()) {
    check_interrupt();
    // SQLite would convert a number or text silently, and the decoder needs the raw bytes, so the
    // stored type is checked before reading.
    if (st.column_type(1) != SQLITE_BLOB)
      throw InvalidArgumentError("blob: chunks.occurrences value is not a byte string");
    std::string path = st.column_text(0);
    for (const occdecode::ScipOccurrence& occ : occdecode::decode_occurrences(st.column_text(1))) {
      // SCIP gives this prefix to symbols confined to one document; a file with nothing else gains
      // no capability from its occurrences.
      if (occ.symbol.starts_with("local ")) continue;
      non_local = true;
      if (occ.is_definition()) {
        facts.outline_paths.insert(path);
        facts.definition_paths.insert(path);
      }
    }
  }
  facts.types = relationship_data_present(conn);
  facts.references = non_local;
  // Both conditions are judged over the whole database: non-local occurrences with no enclosing
  // range anywhere give references but no calls.
  facts.calls = non_local && enclosing;
  return facts;
}

}  // namespace detail

std::int64_t& CoverageCounts::of(syntax::FileState state) noexcept {
  switch (state) {
    case syntax::FileState::PARSED: return parsed;
    case syntax::FileState::PARTIAL: return partial;
    case syntax::FileState::FAILED: return failed;
    case syntax::FileState::SKIPPED: return skipped;
    case syntax::FileState::UNSUPPORTED: return unsupported;
  }
  // Reached only by a value outside the enumerators above; a reference must still be returned.
  return failed;
}

namespace detail {

// Out-of-scope files are left out, and rows whose state text is not recognised are skipped, so the
// sum can be lower than the number of in-scope files.
CoverageCounts coverage_counts_from_syntax_files(sqlite::Connection& conn) {
  CoverageCounts counts;
  auto st = conn.prepare("SELECT state, COUNT(*) FROM syntax_files WHERE in_scope = 1 GROUP BY state");
  while (st.step()) {
    if (std::optional<syntax::FileState> state = syntax::file_state_from_text(st.column_text(0)))
      counts.of(*state) = st.column_int(1);
  }
  return counts;
}

std::string coverage_counts_json(const CoverageCounts& c) {
  // Paired with STATE_KEYS by index, so both must keep the same order; a swap would store counts
  // under the wrong keys without any error.
  const std::int64_t values[] = {c.parsed, c.partial, c.failed, c.skipped, c.unsupported};
  std::string out = "{";
  for (std::size_t i = 0; i < STATE_KEYS.size(); ++i) {
    if (i) out += ", ";
    out += "\"";
    out += STATE_KEYS[i];
    out += "\": ";
    out += std::to_string(values[i]);
  }
  out += "}";
  return out;
}

}  // namespace detail

// Needs syntax_files to exist already, so the syntax tables are copied in beforehand. The per-file
// flags and the facts row are committed together, and a repeated run recomputes the flags and
// replaces the row.
SnapshotFacts finalize_snapshot(sqlite::Connection& conn, const FinalizeArgs& args) {
  use_rollback_journal(conn);
  sqlite::Transaction txn(conn, /*immediate=*/false);
  // The updates below only ever set 1, so flags left from earlier would otherwise survive.
  conn.exec("UPDATE syntax_files SET scip_outline = 0, scip_definition = 0");
  detail::CapabilityFacts cap = detail::scip_capability_facts(conn);
  {
    auto outline = conn.prepare("UPDATE syntax_files SET scip_outline = 1 WHERE file_path = ?");
    // A SCIP path without a syntax_files row updates nothing here, yet it still counts towards
    // scip_outlines in the facts.
    for (const std::string& path : cap.outline_paths) {
      outline.reset();
      outline.bind(1, path);
      outline.run();
    }
    auto definition = conn.prepare("UPDATE syntax_files SET scip_definition = 1 WHERE file_path = ?");
    for (const std::string& path : cap.definition_paths) {
      definition.reset();
      definition.bind(1, path);
      definition.run();
    }
  }
  CoverageCounts counts = detail::coverage_counts_from_syntax_files(conn);
  SnapshotFacts facts{args.generation,
                      args.commit_sha,
                      args.source_hash,
                      args.scip_state,
                      counts,
                      !cap.outline_paths.empty(),
                      !cap.definition_paths.empty(),
                      cap.references,
                      cap.calls,
                      cap.types};
  {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO vorlan_snapshot (singleton, format_version, generation, commit_sha, "
        "published_at, source_hash, scip_state, scip_outlines, scip_definitions, scip_references, scip_calls, "
        "scip_types, syntax_counts) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto flag = [](bool b) { return std::int64_t{b ? 1 : 0}; };
    // The order follows the column list after singleton, which is the literal 1. The publication
    // time goes into the row only, not into the returned facts.
    st.bind_all(std::int64_t{FORMAT_VERSION}, args.generation, args.commit_sha, args.published_at,
                args.source_hash, args.scip_state, flag(facts.scip_outlines), flag(facts.scip_definitions),
                flag(facts.scip_references), flag(facts.scip_calls), flag(facts.scip_types),
                detail::coverage_counts_json(counts));
    st.run();
  }
  txn.commit();
  return facts;
}

}  // namespace vorlan::synsnap
