/*
 * Answers navigation questions by decoding the packed SCIP occurrence lists of a snapshot and
 * comparing source ranges. A path is turned into a document id, the document's chunks into
 * occurrences, and outline and position lookups then pick among these by containment and size. For
 * a global symbol the mentions table first narrows the chunks to decode. resolve_symbol turns free
 * text into the exact symbol string that the reference, call and hierarchy functions compare
 * against, so such text has to pass through it first. The one state kept between calls is a cache
 * of name maps keyed by database path.
 */
#include "vorlan/query/query.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "vorlan/common/lru_cache.hpp"
#include "vorlan/common/scip_symbol.hpp"
#include "vorlan/symbols/symbols.hpp"
#include "vorlan/synsnap/synsnap.hpp"

namespace vorlan::query {
namespace {

using occdecode::ScipOccurrence;

Range to_range(const occdecode::PackedRange& packed) { return occdecode::scip_range_to_positions(packed); }

Range to_range(const syntax::Span& s) {
  return Range{static_cast<std::int32_t>(s.start_line), static_cast<std::int32_t>(s.start_character),
               static_cast<std::int32_t>(s.end_line), static_cast<std::int32_t>(s.end_character)};
}

// Pairs compare line first and character second, so (3, 40) comes before (4, 0).
auto start_of(const Range& r) { return std::make_pair(r.start_line, r.start_character); }
auto end_of(const Range& r) { return std::make_pair(r.end_line, r.end_character); }

// Inclusive at both ends: a range contains itself, and a name that starts or ends its declaration
// still lies inside it.
bool contains(const Range& outer, const Range& inner) {
  return start_of(outer) <= start_of(inner) && end_of(inner) <= end_of(outer);
}

// Ordered by start, the longer of two ranges with the same start first.
bool outer_first(const Range& a, const Range& b) {
  // Negating the end makes the later end sort first. For equal starts, ends (20, 1) and (10, 5)
  // become (-20, -1) and (-10, -5), so the longer range leads. The parent search in
  // document_outline depends on this.
  return std::make_tuple(a.start_line, a.start_character, -a.end_line, -a.end_character) <
         std::make_tuple(b.start_line, b.start_character, -b.end_line, -b.end_character);
}

// Larger ranges compare greater, by lines first.
std::pair<std::int64_t, std::int64_t> extent(const Range& r) {
  // The second number breaks ties between ranges spanning equally many lines. 3:4 to 3:9 gives {0,
  // 5}, and 3:10 to 5:2 gives {2, 999992}. The added constant keeps the multi-line value positive
  // for start characters up to a million and cancels out between two such ranges.
  return {static_cast<std::int64_t>(r.end_line) - r.start_line,
          r.start_line == r.end_line ? r.end_character - r.start_character
                                     : static_cast<std::int64_t>(r.end_character) + 1000000 - r.start_character};
}

// None covers both a snapshot without SCIP tables and a path without a document row. The table
// check comes first because preparing the query on absent tables would raise an error.
std::optional<std::int64_t> document_id(sqlite::Connection& conn, std::string_view path) {
  if (!synsnap::has_scip_tables(conn)) return std::nullopt;
  auto st = conn.prepare("SELECT id FROM documents WHERE relative_path = ?");
  st.bind(1, path);
  if (!st.step()) return std::nullopt;
  return st.column_int(0);
}

// The occurrences of one document whose chunks start at or before `max_line`.
std::vector<ScipOccurrence> document_occurrences(sqlite::Connection& conn, std::int64_t doc,
                                                 std::optional<std::int64_t> max_line = std::nullopt) {
  auto st = conn.prepare(
      "SELECT occurrences FROM chunks WHERE document_id = ?1 AND (?2 IS NULL OR start_line <= ?2) "
      "ORDER BY chunk_index");
  st.bind(1, doc).bind(2, max_line);
  std::vector<ScipOccurrence> out;
  while (st.step()) {
    std::vector<ScipOccurrence> part = occdecode::decode_occurrences(st.column_text(0));
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<std::int64_t> symbol_id(sqlite::Connection& conn, std::string_view symbol) {
  if (!synsnap::has_scip_tables(conn)) return std::nullopt;
  auto st = conn.prepare("SELECT id FROM global_symbols WHERE symbol = ?");
  st.bind(1, symbol);
  if (!st.step()) return std::nullopt;
  return st.column_int(0);
}

// The name map of a snapshot, built once per file: published snapshots are
// never rewritten under their name, and building the map reads every symbol
// (tens of milliseconds per ten thousand), which every call naming a symbol
// would otherwise pay.
std::shared_ptr<const symbols::NameMap> cached_name_map(sqlite::Connection& conn) {
  // The cache holds up to 8 maps and is deliberately not destroyed at exit. Callers share
  // ownership of a map, so one that is evicted stays alive until its last user lets go.
  static auto* cache = new LruCache<std::string, std::shared_ptr<const symbols::NameMap>>(8);
  std::string path = symbols::db_path(conn);
  // Without a path there is no key to tell two databases apart, so the map is built for this call
  // alone.
  if (path.empty()) return std::make_shared<const symbols::NameMap>(symbols::name_map(conn));
  if (auto hit = cache->get(path)) return *hit;
  auto built = std::make_shared<const symbols::NameMap>(symbols::name_map(conn));
  cache->put(path, built);
  return built;
}

// Judged from the symbol string without a database read. A string that yields no candidate counts
// as not callable.
bool is_callable(std::string_view symbol) {
  std::optional<symbols::Candidate> c = symbols::scip_candidate(symbol);
  return c && c->kind == symbols::DescriptorKind::METHOD;
}

// Looks for a row rather than for the table, so an empty table counts as no call data. Both call
// functions check for the SCIP tables before calling this.
bool has_enclosing_ranges(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT 1 FROM defn_enclosing_ranges LIMIT 1");
  return st.step();
}

// The range covers the whole definition and not just its name, so a reference inside it belongs to
// that definition's code.
struct Definition {
  std::string symbol;
  Range range;
};

// Definitions of global symbols in one document with their enclosing ranges.
std::vector<Definition> enclosing_definitions(sqlite::Connection& conn, std::int64_t doc) {
  auto st = conn.prepare(
      "SELECT s.symbol, r.start_line, r.start_char, r.end_line, r.end_char FROM defn_enclosing_ranges r "
      "JOIN global_symbols s ON s.id = r.symbol_id WHERE r.document_id = ?");
  st.bind(1, doc);
  std::vector<Definition> out;
  while (st.step()) {
    std::string symbol = st.column_text(0);
    if (!symbols::scip_candidate(symbol)) continue;  // parameters enclose nothing callers care about
    out.push_back({std::move(symbol),
                   Range{static_cast<std::int32_t>(st.column_int(1)), static_cast<std::int32_t>(st.column_int(2)),
                         static_cast<std::int32_t>(st.column_int(3)), static_cast<std::int32_t>(st.column_int(4))}});
  }
  return out;
}

const Definition* innermost_enclosing(const std::vector<Definition>& defs, const Range& at) {
  const Definition* best = nullptr;
  for (const Definition& d : defs)
    if (contains(d.range, at) && (!best || extent(d.range) < extent(best->range))) best = &d;
  return best;
}

}  // namespace

bool has_scip_document(sqlite::Connection& conn, std::string_view path) { return document_id(conn, path).has_value(); }

// Starts from defaults, adds what the symbol's row records, then takes the qualified name and kind
// from the symbol string. A global symbol without a row is still described from its string.
SymbolInfo describe(sqlite::Connection& conn, std::string_view symbol) {
  SymbolInfo info;
  info.symbol = std::string(symbol);
  info.kind = std::string(symbols::to_text(symbols::DescriptorKind::TERM));
  // A local symbol has meaning only inside its document, so there is no global row to read, and
  // the string itself serves as both names.
  if (is_local_scip_symbol(symbol)) {
    info.name = info.qualified_name = std::string(symbol);
    return info;
  }
  std::optional<std::string> display;
  if (synsnap::has_scip_tables(conn)) {
    auto st = conn.prepare("SELECT display_name, kind FROM global_symbols WHERE symbol = ?");
    st.bind(1, symbol);
    if (st.step()) {
      display = st.column_opt_text(0);
      info.scip_kind = occdecode::kind_name(st.column_opt_int(1));
    }
  }
  std::optional<std::vector<symbols::ScipDescriptor>> descriptors = symbols::parse_scip_descriptors(symbol);
  std::string last = descriptors && !descriptors->empty() ? descriptors->back().name : std::string(symbol);
  // An empty display name counts as missing. The fallback is the last descriptor's name, or the
  // whole symbol string when no descriptors could be parsed.
  info.name = display && !display->empty() ? *display : last;
  if (std::optional<symbols::Candidate> c = symbols::scip_candidate(symbol)) {
    info.qualified_name = c->dotted_path;
    info.kind = std::string(symbols::to_text(c->kind));
  } else {
    info.qualified_name = last;
  }
  return info;
}

Outline document_outline(sqlite::Connection& conn, std::string_view path) {
  bool syntax_tables = synsnap::has_syntax_tables(conn);
  std::optional<synsnap::FileProviderCoverage> coverage;
  if (syntax_tables) coverage = synsnap::file_provider_coverage(conn, path);
  std::optional<std::int64_t> doc = document_id(conn, path);
  Outline out;
  out.coverage = coverage ? coverage->state : "unknown";
  // A missing coverage row does not rule SCIP out, but a row without SCIP outline coverage does,
  // even if the document has occurrences. Such a file falls through to the syntax branch.
  if (doc && (!coverage || coverage->scip_outline)) {
    out.provider = "scip";
    for (ScipOccurrence& o : document_occurrences(conn, *doc)) {
      if (!o.is_definition() || is_local_scip_symbol(o.symbol) || !symbols::scip_candidate(o.symbol)) continue;
      OutlineEntry e;
      e.selection = to_range(o.range);
      // Without an enclosing range the entry shrinks to its name, so declarations in its body will
      // not find it as their parent.
      e.range = o.enclosing_range.empty() ? e.selection : to_range(o.enclosing_range);
      e.info = describe(conn, o.symbol);
      out.entries.push_back(std::move(e));
    }
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const OutlineEntry& a, const OutlineEntry& b) { return outer_first(a.range, b.range); });
    std::vector<const OutlineEntry*> open;
    for (OutlineEntry& e : out.entries) {
      while (!open.empty() && !contains(open.back()->range, e.range)) open.pop_back();
      if (!open.empty()) e.parent = open.back()->info.symbol;
      open.push_back(&e);
    }
    return out;
  }
  // Neither provider knows the file at this point: SCIP was not chosen and there is no syntax row.
  if (!coverage) throw NotFoundError("no file " + std::string(path) + " in the index (only git-tracked files are indexed)");
  out.provider = "syntax";
  // These symbols carry their parent already, so entries keep the order in which file_symbols
  // returns them and need no stack.
  for (const syntax::SyntaxSymbol& s : synsnap::file_symbols(conn, path)) {
    OutlineEntry e;
    e.info = SymbolInfo{s.symbol, s.name, s.qualified_name, std::string(symbols::to_text(s.kind)), std::nullopt};
    e.parent = s.parent_symbol;
    e.range = to_range(s.declaration);
    e.selection = to_range(s.selection);
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::optional<ScipOccurrence> occurrence_at(sqlite::Connection& conn, std::string_view path, std::int64_t line,
                                            std::int64_t character) {
  std::optional<std::int64_t> doc = document_id(conn, path);
  if (!doc) throw MissingDataError("the index holds no SCIP data for " + std::string(path));
  std::optional<ScipOccurrence> best;
  Range best_range{};
  // The position is compared in 64 bits, so a large line or character from the caller is not cut
  // down to fit Range.
  std::pair<std::int64_t, std::int64_t> at{line, character};
  for (ScipOccurrence& o : document_occurrences(conn, *doc, line)) {
    Range r = to_range(o.range);
    if (!(std::pair<std::int64_t, std::int64_t>(r.start_line, r.start_character) <= at &&
          at <= std::pair<std::int64_t, std::int64_t>(r.end_line, r.end_character)))
      continue;
    // Strictly smaller wins and a tie keeps the first found. At character 7, between a name on 4
    // to 7 and one on 7 to 11 of the same line, both match and the first is taken, with width 3
    // against 4.
    if (!best || extent(r) < extent(best_range)) {
      best = std::move(o);
      best_range = r;
    }
  }
  return best;
}

std::vector<Location> occurrences_of(sqlite::Connection& conn, std::string_view symbol, std::string_view path,
                                     bool definitions_only) {
  std::vector<Location> out;
  // Filters by symbol again because a decoded chunk also holds the occurrences of other symbols.
  auto collect = [&](const std::string& file, const std::vector<ScipOccurrence>& occs) {
    for (const ScipOccurrence& o : occs)
      if (o.symbol == symbol && (!definitions_only || o.is_definition()))
        out.push_back({file, to_range(o.range), o.is_definition(),
                       (o.symbol_roles & occdecode::SymbolRoles::IMPORT) != 0});
  };
  // Different documents may reuse the same local string, so the search stays within `path`. A path
  // without SCIP data gives an empty list here, not an error.
  if (is_local_scip_symbol(symbol)) {
    if (std::optional<std::int64_t> doc = document_id(conn, path))
      collect(std::string(path), document_occurrences(conn, *doc));
    return out;
  }
  std::optional<std::int64_t> id = symbol_id(conn, symbol);
  if (!id) return out;
  // The mentions table picks the chunks to decode, and for definitions only those whose role has
  // the lowest bit set. Using IN returns a chunk once even if it mentions the symbol in several
  // roles, which would otherwise duplicate locations.
  auto st = conn.prepare(
      "SELECT d.relative_path, c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id "
      "WHERE c.id IN (SELECT chunk_id FROM mentions WHERE symbol_id = ?1 AND (?2 = 0 OR (role & 1) = 1)) "
      "ORDER BY d.relative_path, c.chunk_index");
  st.bind(1, *id).bind(2, definitions_only ? 1 : 0);
  while (st.step()) collect(st.column_text(0), occdecode::decode_occurrences(st.column_text(1)));
  return out;
}

// Tries the most exact reading first: a stored symbol, a syntax id, a dotted suffix, and last a
// name that just the syntax tables know. A syntax id never falls through to name matching when
// syntax tables exist; it resolves or throws.
std::string resolve_symbol(sqlite::Connection& conn, std::string_view text) {
  bool scip = synsnap::has_scip_tables(conn);
  if (scip && symbol_id(conn, text)) return std::string(text);
  if (text.starts_with("syntax:") && synsnap::has_syntax_tables(conn)) {
    std::optional<syntax::SyntaxSymbol> s = synsnap::get_syntax_symbol(conn, text);
    if (!s) throw NotFoundError("no declaration " + std::string(text) + " in the index");
    if (!has_scip_document(conn, s->file_path))
      throw MissingDataError(s->qualified_name + " is declared in " + s->file_path +
                             ", which has no SCIP data (the syntax baseline knows declarations only)");
    // The start of the declaration's name is the bridge between the two providers: whatever SCIP
    // occurrence lies there supplies the symbol.
    std::optional<ScipOccurrence> o =
        occurrence_at(conn, s->file_path, s->selection.start_line, s->selection.start_character);
    if (!o) throw MissingDataError("the SCIP data of " + s->file_path + " has nothing at the name of " + s->qualified_name);
    return o->symbol;
  }
  std::vector<symbols::Candidate> matches;
  if (scip) matches = symbols::dotted_suffix_matches(*cached_name_map(conn), text);
  // Symbols defined in this repository win over those it only uses.
  std::vector<std::string> defined, used;
  for (const symbols::Candidate& c : matches) {
    std::vector<std::string>& into = occurrences_of(conn, c.symbol, "", true).empty() ? used : defined;
    // A symbol matched twice is kept once, as a repeat would make a unique name look ambiguous.
    if (std::find(into.begin(), into.end(), c.symbol) == into.end()) into.push_back(c.symbol);
  }
  // Symbols that are merely used count when none is defined. One defined and two used matches
  // resolve to the defined one; two defined matches are an error even though neither list is
  // empty.
  const std::vector<std::string>& pick = defined.empty() ? used : defined;
  if (pick.size() == 1) return pick.front();
  if (pick.size() > 1) {
    std::string list;
    // The message lists at most five symbols, while the count in it covers them all.
    for (std::size_t i = 0; i < pick.size() && i < 5; ++i) list += "\n  " + pick[i];
    throw NotFoundError(std::to_string(pick.size()) + " symbols match '" + std::string(text) +
                        "'; name one by its full symbol:" + list);
  }
  if (synsnap::has_syntax_tables(conn)) {
    std::vector<syntax::SyntaxSymbol> decls = synsnap::find_syntax_symbols(conn, text);
    if (!decls.empty())
      throw MissingDataError(decls.front().qualified_name + " is declared in " + decls.front().file_path +
                             ", which has no SCIP data (the syntax baseline knows declarations only)");
  }
  throw NotFoundError("no symbol named '" + std::string(text) + "' in the index");
}

std::vector<CallSite> incoming_calls(sqlite::Connection& conn, std::string_view symbol) {
  if (!synsnap::has_scip_tables(conn) || !has_enclosing_ranges(conn))
    throw MissingDataError("the index holds no SCIP call data (enclosing ranges of definitions)");
  std::vector<Location> refs = occurrences_of(conn, symbol, "", false);
  // Definitions are loaded once per file, since many references can share one.
  std::map<std::string, std::vector<Definition>> defs_by_path;
  std::map<std::pair<std::string, std::string>, std::vector<Range>> calls;  // (path, caller or "") -> ranges
  // Remembers the callers as first met, because walking the map would sort them by path and symbol
  // string.
  std::vector<std::pair<std::string, std::string>> order;
  for (const Location& ref : refs) {
    if (ref.definition || ref.import) continue;  // an import names a symbol without calling it
    auto [it, fresh] = defs_by_path.try_emplace(ref.path);
    // The path comes from a document row that occurrences_of has just read, so the lookup yields
    // an id.
    if (fresh) it->second = enclosing_definitions(conn, *document_id(conn, ref.path));
    const Definition* caller = innermost_enclosing(it->second, ref.range);
    // References outside any definition share the empty caller key of their file. Two calls inside
    // one function and one at top level make two entries, the first with two ranges.
    std::pair<std::string, std::string> key{ref.path, caller ? caller->symbol : ""};
    auto [c, added] = calls.try_emplace(key);
    if (added) order.push_back(key);
    c->second.push_back(ref.range);
  }
  std::vector<CallSite> out;
  for (const auto& key : order) {
    CallSite site;
    if (!key.second.empty()) site.other = describe(conn, key.second);
    site.path = key.first;
    site.ranges = calls[key];
    out.push_back(std::move(site));
  }
  return out;
}

std::vector<CallSite> outgoing_calls(sqlite::Connection& conn, std::string_view symbol) {
  if (!synsnap::has_scip_tables(conn) || !has_enclosing_ranges(conn))
    throw MissingDataError("the index holds no SCIP call data (enclosing ranges of definitions)");
  std::optional<std::int64_t> id = symbol_id(conn, symbol);
  std::vector<CallSite> out;
  if (!id) return out;
  auto st = conn.prepare(
      "SELECT d.id, d.relative_path, r.start_line, r.start_char, r.end_line, r.end_char "
      "FROM defn_enclosing_ranges r JOIN documents d ON d.id = r.document_id WHERE r.symbol_id = ? "
      "ORDER BY d.relative_path, r.start_line");
  st.bind(1, *id);
  // One recorded range of the symbol, which may have several, also across files. The rows are
  // copied out before the loop below runs further queries.
  struct Body {
    std::int64_t doc;
    std::string path;
    Range range;
  };
  std::vector<Body> bodies;
  while (st.step())
    bodies.push_back({st.column_int(0), st.column_text(1),
                      Range{static_cast<std::int32_t>(st.column_int(2)), static_cast<std::int32_t>(st.column_int(3)),
                            static_cast<std::int32_t>(st.column_int(4)), static_cast<std::int32_t>(st.column_int(5))}});
  for (const Body& b : bodies) {
    // Starts afresh for each body, so a callee referenced from two bodies gets an entry for each.
    std::map<std::string, std::size_t> index;
    for (const ScipOccurrence& o : document_occurrences(conn, b.doc, b.range.end_line)) {
      // Drops the symbol's references to itself, so recursion does not show up as an outgoing
      // call.
      if (o.is_definition() || o.symbol == symbol || is_local_scip_symbol(o.symbol) || !is_callable(o.symbol)) continue;
      Range r = to_range(o.range);
      if (!contains(b.range, r)) continue;
      // out.size() is the position the new entry is about to take. Positions are stored instead of
      // pointers because `out` may reallocate as it grows.
      auto [it, added] = index.try_emplace(o.symbol, out.size());
      if (added) out.push_back(CallSite{describe(conn, o.symbol), b.path, {}});
      out[it->second].ranges.push_back(r);
    }
  }
  return out;
}

TypeHierarchy type_hierarchy(sqlite::Connection& conn, std::string_view symbol) {
  if (!synsnap::has_scip_tables(conn) || !synsnap::relationship_data_present(conn))
    throw MissingDataError("the index holds no SCIP type relationships");
  TypeHierarchy out;
  // A relationship is stored with the symbol that implements, so finding subtypes means reading
  // the rows of other symbols too. If Dog's row names Animal, asking for Dog gives Animal as a
  // supertype, and asking for Animal gives Dog as a subtype. Relationships are not followed
  // further than the one step a row states.
  auto st = conn.prepare("SELECT symbol, relationships FROM global_symbols WHERE relationships IS NOT NULL");
  while (st.step()) {
    std::string other = st.column_text(0);
    for (const occdecode::ScipRelationship& r : occdecode::decode_relationships(st.column_text(1))) {
      if (!r.is_implementation) continue;
      // Method overrides relate methods; the hierarchy is of types.
      if (other == symbol && std::find(out.supertypes.begin(), out.supertypes.end(), r.symbol) == out.supertypes.end())
        out.supertypes.push_back(r.symbol);
      if (r.symbol == symbol && std::find(out.subtypes.begin(), out.subtypes.end(), other) == out.subtypes.end())
        out.subtypes.push_back(other);
    }
  }
  return out;
}

}  // namespace vorlan::query
