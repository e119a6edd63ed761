// The syntax database: its schema and the build that fills a fresh database
// from one capture, copying forward the rows of files that are unchanged since
// the previous snapshot under the same grammar identity.

#include <map>

#include "vorlan/common/fs.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::synsnap {

const std::string_view SYNTAX_SCHEMA = R"sql(
CREATE TABLE syntax_files (
  file_path TEXT PRIMARY KEY,
  language TEXT,
  file_hash TEXT,
  parser_identity TEXT,
  in_scope INTEGER NOT NULL CHECK (in_scope IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('parsed', 'partial', 'failed', 'skipped', 'unsupported')),
  reason TEXT,
  scip_outline INTEGER NOT NULL DEFAULT 0 CHECK (scip_outline IN (0, 1)),
  scip_definition INTEGER NOT NULL DEFAULT 0 CHECK (scip_definition IN (0, 1))
);
CREATE TABLE syntax_symbols (
  symbol TEXT PRIMARY KEY,
  file_path TEXT NOT NULL REFERENCES syntax_files(file_path),
  name TEXT NOT NULL,
  qualified_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  parent_symbol TEXT REFERENCES syntax_symbols(symbol) DEFERRABLE INITIALLY DEFERRED,
  declaration_start_byte INTEGER NOT NULL,
  declaration_end_byte INTEGER NOT NULL,
  declaration_start_line INTEGER NOT NULL,
  declaration_start_character INTEGER NOT NULL,
  declaration_end_line INTEGER NOT NULL,
  declaration_end_character INTEGER NOT NULL,
  selection_start_byte INTEGER NOT NULL,
  selection_end_byte INTEGER NOT NULL,
  selection_start_line INTEGER NOT NULL,
  selection_start_character INTEGER NOT NULL,
  selection_end_line INTEGER NOT NULL,
  selection_end_character INTEGER NOT NULL
);
CREATE INDEX syntax_symbols_file ON syntax_symbols (file_path, selection_start_byte);
CREATE INDEX syntax_symbols_name ON syntax_symbols (name);
CREATE INDEX syntax_symbols_qualified ON syntax_symbols (qualified_name);
CREATE TABLE vorlan_snapshot (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  format_version INTEGER NOT NULL,
  generation TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  published_at TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  scip_state TEXT NOT NULL,
  scip_outlines INTEGER NOT NULL,
  scip_definitions INTEGER NOT NULL,
  scip_references INTEGER NOT NULL,
  scip_calls INTEGER NOT NULL,
  scip_types INTEGER NOT NULL,
  syntax_counts TEXT NOT NULL
);
)sql";

const std::string_view SYNTAX_SYMBOL_COLUMNS =
    "symbol, file_path, name, qualified_name, kind, parent_symbol, "
    "declaration_start_byte, declaration_end_byte, declaration_start_line, "
    "declaration_start_character, declaration_end_line, declaration_end_character, "
    "selection_start_byte, selection_end_byte, selection_start_line, "
    "selection_start_character, selection_end_line, selection_end_character";

namespace detail {

bool has_table(sqlite::Connection& conn, std::string_view name) { return conn.has_table(name); }

}  // namespace detail

namespace {

constexpr std::string_view SYMBOL_PLACEHOLDERS = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

// The seven stored values of a file row that the reuse rule and the copy read.
struct PreviousFileRow {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::string> parser_identity;
  std::int64_t in_scope = 0;
  std::string state;
  std::optional<std::string> reason;
};

// The statements of one build, prepared once and reused for every file.
class Writer {
 public:
  Writer(sqlite::Connection& dest, sqlite::Connection* previous)
      : insert_file_(dest.prepare(
            "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, "
            "reason, scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)")),
        insert_symbol_(dest.prepare("INSERT INTO syntax_symbols (" + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                    ") VALUES (" + std::string(SYMBOL_PLACEHOLDERS) + ")")) {
    if (previous) {
      previous_file_ = previous->prepare(
          "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason "
          "FROM syntax_files WHERE file_path = ? LIMIT 1");
      previous_symbols_ = previous->prepare("SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) +
                                            " FROM syntax_symbols WHERE file_path = ?");
    }
  }

  void insert_manifest_only(const CapturedFile& captured, syntax::FileState state) {
    insert_file_.reset();
    insert_file_.bind_all(captured.file_path, captured.language, captured.file_hash, sqlite::Null{},
                          std::int64_t{captured.in_scope ? 1 : 0}, syntax::to_text(state), captured.reason);
    insert_file_.run();
  }

  void insert_parsed(const syntax::ParsedSyntax& parsed) {
    insert_file_.reset();
    insert_file_.bind_all(parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity,
                          std::int64_t{1}, syntax::to_text(parsed.state), parsed.reason);
    insert_file_.run();
    for (const syntax::SyntaxSymbol& s : parsed.symbols) {
      insert_symbol_.reset();
      insert_symbol_.bind_all(s.symbol, parsed.file_path, s.name, s.qualified_name,
                              symbols::to_text(s.kind), s.parent_symbol, s.declaration.start_byte,
                              s.declaration.end_byte, s.declaration.start_line, s.declaration.start_character,
                              s.declaration.end_line, s.declaration.end_character, s.selection.start_byte,
                              s.selection.end_byte, s.selection.start_line, s.selection.start_character,
                              s.selection.end_line, s.selection.end_character);
      insert_symbol_.run();
    }
  }

  std::optional<PreviousFileRow> previous_file_row(std::string_view file_path) {
    previous_file_.reset();
    previous_file_.bind(1, file_path);
    if (!previous_file_.step()) return std::nullopt;
    PreviousFileRow row{previous_file_.column_text(0),      previous_file_.column_opt_text(1),
                        previous_file_.column_opt_text(2),  previous_file_.column_opt_text(3),
                        previous_file_.column_int(4),       previous_file_.column_text(5),
                        previous_file_.column_opt_text(6)};
    previous_file_.reset();
    return row;
  }

  // The previous row with fresh (zero) SCIP flags, then that file's symbol
  // rows unchanged: syntax ids are stable for an unchanged file under the
  // same grammar identity.
  void copy_previous_rows(const PreviousFileRow& row) {
    insert_file_.reset();
    insert_file_.bind_all(row.file_path, row.language, row.file_hash, row.parser_identity, row.in_scope,
                          row.state, row.reason);
    insert_file_.run();
    previous_symbols_.reset();
    previous_symbols_.bind(1, row.file_path);
    while (previous_symbols_.step()) {
      insert_symbol_.reset();
      for (int col = 0; col < 18; ++col) insert_symbol_.bind(col + 1, previous_symbols_.column_value(col));
      insert_symbol_.run();
    }
  }

 private:
  sqlite::Statement insert_file_;
  sqlite::Statement insert_symbol_;
  sqlite::Statement previous_file_;
  sqlite::Statement previous_symbols_;
};

// A stored state outside the vocabulary counts nowhere.
void count_state(CoverageCounts& counts, std::string_view stored) {
  if (std::optional<syntax::FileState> state = syntax::file_state_from_text(stored)) ++counts.of(*state);
}

}  // namespace

SyntaxBuildReport build_synsnap(const fs::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options) {
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  fs::remove(db_path);

  sqlite::Connection dest = sqlite::open_shared(db_path, sqlite::OpenMode::ReadWriteCreate);
  dest.abort_on_interrupt();
  // The whole build is one transaction whose inserts land at random places of
  // the key and name indexes; a page cache that holds them saves a read and a
  // write system call per touched page on large repositories.
  dest.exec("PRAGMA cache_size = -262144");
  dest.exec(SYNTAX_SCHEMA);

  sqlite::Connection* previous =
      (options.previous && detail::has_table(*options.previous, "syntax_files")) ? options.previous : nullptr;

  SyntaxBuildReport report;
  CoverageCounts& counts = report.counts;
  sqlite::Transaction txn(dest, /*immediate=*/false);
  Writer writer(dest, previous);
  const bool hook = static_cast<bool>(options.on_parsed);
  for (const CapturedFile& captured : manifest.files) {
    check_interrupt();
    if (!captured.in_scope) {
      writer.insert_manifest_only(captured, syntax::FileState::SKIPPED);
      continue;
    }
    if (!captured.language) {
      writer.insert_manifest_only(captured, syntax::FileState::UNSUPPORTED);
      ++counts.unsupported;
      continue;
    }
    if (!captured.source_path) {
      writer.insert_manifest_only(captured, syntax::FileState::SKIPPED);
      ++counts.skipped;
      continue;
    }
    const std::string& language = *captured.language;
    const std::string& identity = options.pool.identity(language);

    const bool wants_tree = hook && options.parse_for.count(captured.file_path) > 0;
    std::optional<PreviousFileRow> prev = previous ? writer.previous_file_row(captured.file_path) : std::nullopt;
    if (prev && prev->file_hash && captured.file_hash && *prev->file_hash == *captured.file_hash &&
        prev->parser_identity && *prev->parser_identity == identity) {
      writer.copy_previous_rows(*prev);
      ++report.reused_files;
      count_state(counts, prev->state);
      if (wants_tree) {
        std::string data = read_file(*captured.source_path);
        syntax::Tree tree = options.pool.parse(language, data);
        options.on_parsed(captured, data, tree);
      }
      continue;
    }

    std::string data = read_file(*captured.source_path);
    syntax::ParsedSyntax parsed = syntax::extract_file(captured.file_path, data, language, options.pool);
    writer.insert_parsed(parsed);
    ++counts.of(parsed.state);
    if (wants_tree) {
      syntax::Tree tree = parsed.tree.empty() ? options.pool.parse(language, data) : parsed.tree;
      options.on_parsed(captured, data, tree);
    }
  }
  txn.commit();
  return report;
}

}  // namespace vorlan::synsnap
