// Read side of the syntax tables: capability probes, declarations of a file,
// by syntax id and by dotted name, and per-file coverage. The lookups never
// probe for their tables first: a snapshot without them fails with the
// database's own error.

#include <algorithm>
#include <unordered_map>

#include "vorlan/symbols/symbols.hpp"
#include "vorlan/synsnap/synsnap.hpp"
#include "vorlan/synsnap/internal.hpp"

namespace vorlan::synsnap {
namespace {

// Reads by position, so the query must select SYNTAX_SYMBOL_COLUMNS in its own order. Six leading
// values and two spans of six make 18: the declaration takes columns 6 to 11, the selection 12 to
// 17. The count check notices an added or removed column, but not two swapped ones.
syntax::SyntaxSymbol row_to_syntax_symbol(const sqlite::Statement& st) {
  if (st.column_count() != 18)
    throw InvalidArgumentError("a syntax_symbols row has 18 values, got " + std::to_string(st.column_count()));
  auto span = [&](int first) {
    return syntax::Span{st.column_int(first),     st.column_int(first + 1), st.column_int(first + 2),
                        st.column_int(first + 3), st.column_int(first + 4), st.column_int(first + 5)};
  };
  return syntax::SyntaxSymbol{
      .symbol = st.column_text(0),
      .file_path = st.column_text(1),
      .name = st.column_text(2),
      .qualified_name = st.column_text(3),
      .kind = symbols::descriptor_kind_from_text(st.column_text(4)),
      .parent_symbol = st.column_opt_text(5),
      .declaration = span(6),
      .selection = span(12),
  };
}

// Declarations by leaf name, as candidates for the dotted-suffix matcher.
symbols::NameMap syntax_name_map(sqlite::Connection& conn, bool uncovered_only) {
  // Only what matching needs is selected, as the whole table may be read. With uncovered_only, the
  // join keeps declarations from files whose scip_definition flag is 0 and drops those whose file
  // has no syntax_files row.
  auto st = conn.prepare(uncovered_only
                             ? "SELECT s.symbol, s.name, s.qualified_name, s.kind FROM syntax_symbols AS s "
                               "JOIN syntax_files AS f ON f.file_path = s.file_path WHERE f.scip_definition = 0"
                             : "SELECT symbol, name, qualified_name, kind FROM syntax_symbols");
  symbols::NameMap map;
  while (st.step()) {
    map.append(st.column_text(1), symbols::Candidate{
        .symbol = st.column_text(0),
        .dotted_path = st.column_text(2),
        .kind = symbols::descriptor_kind_from_text(st.column_text(3)),
    });
  }
  return map;
}

// Built once, on first use. The trailing space lets callers append their WHERE clause directly,
// and the column list is the one row_to_syntax_symbol expects.
const std::string& select_symbols_prefix() {
  static const std::string sql = "SELECT " + std::string(SYNTAX_SYMBOL_COLUMNS) + " FROM syntax_symbols ";
  return sql;
}

}  // namespace

bool has_syntax_tables(sqlite::Connection& conn) { return detail::has_table(conn, "syntax_files"); }

bool has_scip_tables(sqlite::Connection& conn) { return detail::has_table(conn, "documents"); }

// The table and the column are looked up first because preparing the query would fail if either
// were absent. NULL and zero-length values do not count as data, and one row with content settles
// the answer.
bool relationship_data_present(sqlite::Connection& conn) {
  if (!conn.has_table("global_symbols")) return false;
  auto columns = conn.table_columns("global_symbols");
  if (std::find(columns.begin(), columns.end(), "relationships") == columns.end()) return false;
  auto st = conn.prepare(
      "SELECT 1 FROM main.global_symbols WHERE relationships IS NOT NULL AND length(relationships) > 0 LIMIT 1");
  return st.step();
}

// Ordered by where each selection starts, which gives source order. The result is empty both for
// an unknown path and for a file without declarations; file_coverage can tell the two apart.
std::vector<syntax::SyntaxSymbol> file_symbols(sqlite::Connection& conn, std::string_view file_path) {
  auto st = conn.prepare(select_symbols_prefix() + "WHERE file_path = ? ORDER BY selection_start_byte ASC");
  st.bind(1, file_path);
  std::vector<syntax::SyntaxSymbol> out;
  while (st.step()) out.push_back(row_to_syntax_symbol(st));
  return out;
}

std::optional<syntax::SyntaxSymbol> get_syntax_symbol(sqlite::Connection& conn, std::string_view symbol) {
  auto st = conn.prepare(select_symbols_prefix() + "WHERE symbol = ?");
  st.bind(1, symbol);
  if (!st.step()) return std::nullopt;
  return row_to_syntax_symbol(st);
}

// Works in two passes: light candidates are matched in memory by dotted suffix, with case
// respected, then full rows are fetched for the matches alone. The result keeps the matcher's
// order.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(sqlite::Connection& conn, std::string_view query,
                                                      const FindOptions& options) {
  symbols::NameMap map = syntax_name_map(conn, options.uncovered_only);
  std::vector<symbols::Candidate> candidates = symbols::dotted_suffix_matches(map, query, {.case_sensitive = true});
  if (candidates.empty()) return {};

  // One statement per batch of candidates, so that no match count runs into
  // the database's limit on bound parameters.
  constexpr std::size_t BATCH = 500;
  std::unordered_map<std::string, syntax::SyntaxSymbol> by_id;
  // With 1200 candidates this runs three statements, of 500, 500 and 200 parameters.
  for (std::size_t first = 0; first < candidates.size(); first += BATCH) {
    std::size_t n = std::min(BATCH, candidates.size() - first);
    std::string sql = select_symbols_prefix() + "WHERE symbol IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    sql += ")";
    auto st = conn.prepare(sql);
    // SQLite numbers bound parameters from 1, while the batch index starts at 0.
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), candidates[first + i].symbol);
    while (st.step()) {
      syntax::SyntaxSymbol s = row_to_syntax_symbol(st);
      // The id is copied out first because moving s into the map would also move the string that
      // serves as its key.
      std::string id = s.symbol;
      by_id.insert_or_assign(std::move(id), std::move(s));
    }
  }
  std::vector<syntax::SyntaxSymbol> out;
  out.reserve(candidates.size());
  // An IN query promises no row order, so walking the candidates again restores it. Rows are
  // copied rather than moved, so a symbol listed twice comes out complete both times.
  for (const symbols::Candidate& c : candidates) {
    auto it = by_id.find(c.symbol);
    if (it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

// A path without a row gives the state "unknown" and no reason, so callers need no separate case
// for it.
std::pair<std::string, std::optional<std::string>> file_coverage(sqlite::Connection& conn, std::string_view path) {
  auto st = conn.prepare("SELECT state, reason FROM syntax_files WHERE file_path = ?");
  st.bind(1, path);
  if (!st.step()) return {"unknown", std::nullopt};
  return {st.column_text(0), st.column_opt_text(1)};
}

// Here a path without a row gives no value at all, unlike file_coverage. The two flags are those
// that finalize_snapshot recomputes from the SCIP data, and any nonzero value reads as true.
std::optional<FileProviderCoverage> file_provider_coverage(sqlite::Connection& conn, std::string_view path) {
  auto st = conn.prepare("SELECT state, reason, scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  st.bind(1, path);
  if (!st.step()) return std::nullopt;
  return FileProviderCoverage{st.column_text(0), st.column_opt_text(1), st.column_int(2) != 0,
                              st.column_int(3) != 0};
}

}  // namespace vorlan::synsnap
