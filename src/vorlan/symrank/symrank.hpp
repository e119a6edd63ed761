// Ranked symbol search: a natural-language query in, SCIP symbol definitions
// out (file, 1-based lines, dotted path, kind), best first. The symbol signal of
// hybrid search. Best effort by contract: errors are not caught here, callers
// treat any failure as an absent signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/sqlite.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::symrank {

inline constexpr int SYMBOL_TOP_K = 10;

struct SymbolHit {
  std::string file_path;  // repository-relative
  std::int64_t start_line = 0;  // 1-based
  std::int64_t end_line = 0;    // 1-based, inclusive
  std::string dotted_path;
  symbols::DescriptorKind kind = symbols::DescriptorKind::TERM;

  bool operator==(const SymbolHit&) const = default;
};

// The query's search tokens: maximal runs of [A-Za-z0-9_.$+-], stripped of
// leading and trailing ".", lowercased; runs shorter than 3 characters and stop
// words dropped; first occurrences only, in order.
std::vector<std::string> extract_tokens(std::string_view query);

// At most `limit` definitions for `query` in the snapshot behind `conn` (the
// caller's connection, used for reads only), best first. A query without
// tokens or a limit below 1 returns nothing without touching the database.
// Database errors propagate (sqlite::SqliteError).
std::vector<SymbolHit> search_symbols(sqlite::Connection& conn, std::string_view query, int limit = SYMBOL_TOP_K);

}  // namespace vorlan::symrank

template <>
struct std::hash<vorlan::symrank::SymbolHit> {
  std::size_t operator()(const vorlan::symrank::SymbolHit& h) const noexcept;
};
