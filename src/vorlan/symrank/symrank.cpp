/*
 * Turns a free-text query into a ranked list of symbol definitions. The query is cut into
 * lowercase tokens, these are matched against a lowercased name map of the snapshot, and the
 * candidates found are scored, sorted and looked up one by one in the database until enough have a
 * definition. The name map depends on the snapshot alone, so it is shared between searches through
 * a process-wide cache, while tokens, scores and hits are built anew for each query.
 */
#include "vorlan/symrank/symrank.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "vorlan/common/casefold.hpp"
#include "vorlan/common/lru_cache.hpp"
#include "vorlan/symrank/internal.hpp"

namespace vorlan::symrank {
namespace {

using symbols::Candidate;
using symbols::DescriptorKind;

// Entries must be lowercase, because tokens are compared after lowering.
constexpr std::array<std::string_view, 27> STOPWORDS = {
    "the", "and", "for", "with", "that", "this", "what", "where", "when", "why", "who", "which", "from", "into",
    "are", "was", "can", "not", "all", "any", "its", "has", "have", "how", "does", "you", "your"};

// A symbol with several enclosing ranges yields the one with the lowest id. The column order is
// the one search_symbols reads by index.
constexpr const char* DEFINITION_SQL =
    "SELECT d.relative_path, r.start_line, r.end_line FROM defn_enclosing_ranges r "
    "JOIN global_symbols s ON s.id = r.symbol_id JOIN documents d ON d.id = r.document_id "
    "WHERE s.symbol = ? ORDER BY r.id LIMIT 1";

// Bytes outside ASCII end a run: "naïve" splits into "na" and "ve", both too short to become
// tokens.
bool is_token_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
         ch == '$' || ch == '+' || ch == '-';
}

bool is_stopword(std::string_view t) {
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), t) != STOPWORDS.end();
}

// Smaller values rank first among candidates with equal scores.
int kind_priority(DescriptorKind k) {
  switch (k) {
    case DescriptorKind::TYPE: return 0;
    case DescriptorKind::METHOD: return 1;
    case DescriptorKind::TERM: return 2;
    case DescriptorKind::NAMESPACE: return 3;
    case DescriptorKind::META: return 4;
  }
  return 99;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// Process-wide cache of lowercase name maps, keyed by database file path. A
// snapshot file never changes under its name, so entries need no invalidation.
// Builds run outside the cache; two threads missing the same path may both
// build, and the later store wins.
using LowerMapCache = LruCache<std::string, std::shared_ptr<const detail::LowerMap>>;

LowerMapCache& cache() {
  static LowerMapCache c(detail::LOWER_MAP_CACHE_MAX_SIZE);
  return c;
}

}  // namespace

std::vector<std::string> extract_tokens(std::string_view query) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!is_token_char(query[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < query.size() && is_token_char(query[i])) ++i;
    std::string_view run = query.substr(start, i - start);
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    // The length is taken after the dots are stripped, so "..ab." is dropped. The index already
    // stands past the run, so skipping cannot loop.
    if (run.size() < static_cast<std::size_t>(detail::MIN_TOKEN_LEN)) continue;
    std::string token(run);
    // ASCII lowering is enough here, since a run holds no other letters.
    for (char& ch : token)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (is_stopword(token)) continue;
    if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
  }
  return out;
}

namespace detail {

std::shared_ptr<const LowerMap> build_lower_map(sqlite::Connection& conn) {
  symbols::NameMap names = symbols::name_map(conn);
  auto lower = std::make_shared<LowerMap>();
  for (const auto& [name, candidates] : names) {
    // "Config" and "config" both land under "config", with the candidates of whichever name came
    // first in front.
    std::string key = unicode_lower(name);
    for (const Candidate& c : candidates) lower->append(key, c);
  }
  return lower;
}

std::shared_ptr<const LowerMap> lower_map(sqlite::Connection& conn) {
  std::string path = symbols::db_path(conn);
  // Databases without a file all report the same empty path, so caching under it would hand one
  // database's names to another.
  if (path.empty()) return build_lower_map(conn);
  if (auto hit = cache().get(path)) return *hit;
  auto built = build_lower_map(conn);
  cache().put(path, built);
  return built;
}

std::vector<Candidate> ranked_candidates(const LowerMap& lower_map, const std::vector<std::string>& tokens) {
  // Score table in order of first scoring, so that the stable sort keeps ties
  // in that order.
  std::vector<std::pair<Candidate, int>> scored;
  // Holds positions in the score table rather than pointers, because the table may reallocate as
  // it grows. It is not consulted after the sort, which moves the entries.
  std::unordered_map<Candidate, std::size_t> slot;
  auto add = [&](const std::vector<Candidate>& candidates, int weight) {
    for (const Candidate& c : candidates) {
      auto [it, inserted] = slot.try_emplace(c, scored.size());
      if (inserted) scored.emplace_back(c, 0);
      scored[it->second].second += weight;
    }
  };
  auto is_dotted = [](const std::string& t) { return t.find('.') != std::string::npos; };

  for (const std::string& token : tokens) {
    if (is_dotted(token)) {
      add(symbols::dotted_suffix_matches(lower_map, token, {.case_sensitive = false}), 1);
    } else if (const auto* list = lower_map.find(token)) {
      add(*list, 1);
    }
  }
  // Joins neighbours to catch compound names: "load config" also looks up "loadconfig", so
  // LoadConfig scores 2 while Config alone scores 1. Neighbours are taken after stop words and
  // repeats are gone, so "load the config" gives the same pair.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (is_dotted(tokens[i]) || is_dotted(tokens[i + 1])) continue;
    if (const auto* list = lower_map.find(tokens[i] + tokens[i + 1])) add(*list, 2);
  }

  // Orders by score, then kind, then shorter path, then path text, so a namespace with score 2
  // precedes a type with score 1.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    int pa = kind_priority(a.first.kind), pb = kind_priority(b.first.kind);
    if (pa != pb) return pa < pb;
    std::size_t la = code_points(a.first.dotted_path), lb = code_points(b.first.dotted_path);
    if (la != lb) return la < lb;
    // Byte order of UTF-8 is code point order.
    return a.first.dotted_path < b.first.dotted_path;
  });
  std::vector<Candidate> out;
  out.reserve(scored.size());
  for (auto& [c, score] : scored) out.push_back(std::move(c));
  return out;
}

std::vector<std::string> cached_paths() { return cache().keys(); }
void clear_cache() { cache().take_all(); }

}  // namespace detail

std::vector<SymbolHit> search_symbols(sqlite::Connection& conn, std::string_view query, int limit) {
  std::vector<SymbolHit> hits;
  if (limit < 1) return hits;
  std::vector<std::string> tokens = extract_tokens(query);
  if (tokens.empty()) return hits;
  std::shared_ptr<const detail::LowerMap> map = detail::lower_map(conn);
  std::vector<Candidate> ranked = detail::ranked_candidates(*map, tokens);
  if (ranked.empty()) return hits;
  sqlite::Statement st = conn.prepare(DEFINITION_SQL);
  // Bounds the number of lookups, not of hits: when few of the first 200 candidates have a
  // definition, fewer than `limit` hits come back.
  std::size_t scan = std::min<std::size_t>(ranked.size(), detail::CANDIDATE_SCAN_CAP);
  for (std::size_t i = 0; i < scan; ++i) {
    const Candidate& c = ranked[i];
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first.
    st.reset();
    st.bind(1, c.symbol);
    if (!st.step()) continue;
    // Stored lines count from 0 and hits from 1: a stored range 11 to 19 becomes 12 to 20.
    hits.push_back(SymbolHit{st.column_text(0), st.column_int(1) + 1, st.column_int(2) + 1, c.dotted_path, c.kind});
    if (hits.size() >= static_cast<std::size_t>(limit)) break;
  }
  return hits;
}

}  // namespace vorlan::symrank

// Mixes in every field that equality compares, so equal hits hash alike; a field added to
// SymbolHit may be left out here, but nothing outside its equality may be added.
std::size_t std::hash<vorlan::symrank::SymbolHit>::operator()(const vorlan::symrank::SymbolHit& h) const noexcept {
  std::size_t seed = std::hash<std::string>{}(h.file_path);
  auto mix = [&](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::int64_t>{}(h.start_line));
  mix(std::hash<std::int64_t>{}(h.end_line));
  mix(std::hash<std::string>{}(h.dotted_path));
  mix(static_cast<std::size_t>(h.kind));
  return seed;
}
