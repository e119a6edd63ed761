// Internals of the symbol ranking, exposed for its tests.
// Other modules do not include this header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlan/symrank/symrank.hpp"

namespace vorlan::symrank::detail {

inline constexpr int MIN_TOKEN_LEN = 3;
inline constexpr int CANDIDATE_SCAN_CAP = 200;
inline constexpr std::size_t LOWER_MAP_CACHE_MAX_SIZE = 64;

// The snapshot's name map with every display name lowercased; candidates of
// names equal after lowering share one list, in the name map's order.
using LowerMap = symbols::NameMap;

std::shared_ptr<const LowerMap> build_lower_map(sqlite::Connection& conn);
// From the process-wide cache keyed by database file path (least recently used
// evicted beyond 64 entries); in-memory databases are rebuilt on every call.
std::shared_ptr<const LowerMap> lower_map(sqlite::Connection& conn);
// Every candidate any token or adjacent token pair matched, best first.
std::vector<symbols::Candidate> ranked_candidates(const LowerMap& lower_map, const std::vector<std::string>& tokens);

// Cached database paths, least recently used first (for tests).
std::vector<std::string> cached_paths();
void clear_cache();

}  // namespace vorlan::symrank::detail
