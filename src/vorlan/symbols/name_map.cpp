/*
 * Turns SCIP symbol strings into search candidates and finds them by the end of their dotted path.
 * name_map reads the symbols from the database, scip_candidate parses each into a path and a kind,
 * and NameMap groups the results by display name. dotted_suffix_matches then scans all candidates,
 * since the grouping does not help with a partial path. Symbols that do not parse are left out
 * silently rather than reported.
 */
#include <cctype>

#include "vorlan/common/casefold.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::symbols {
namespace {

// Bytes from 0x80 up are accepted so that multi-byte UTF-8 characters stay within a name. The
// unsigned parameter matters because isalnum is undefined for negative values other than EOF.
bool is_identifier_char(unsigned char ch) {
  return std::isalnum(ch) || ch == '_' || ch == '+' || ch == '-' || ch == '$' || ch >= 0x80;
}

// A descriptor name at `pos`: a run of identifier characters, or a backtick-
// quoted name in which "``" stands for one backtick. Advances `pos`.
std::optional<std::string> parse_name(std::string_view s, std::size_t& pos) {
  std::string name;
  // A quoted name may be empty, whereas an unquoted one needs at least one character. A missing
  // closing backtick makes the parse fail.
  if (pos < s.size() && s[pos] == '`') {
    ++pos;
    for (;;) {
      if (pos >= s.size()) return std::nullopt;
      if (s[pos] == '`') {
        if (pos + 1 < s.size() && s[pos + 1] == '`') {
          name += '`';
          pos += 2;
          continue;
        }
        ++pos;
        return name;
      }
      name += s[pos++];
    }
  }
  std::size_t start = pos;
  while (pos < s.size() && is_identifier_char(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos == start) return std::nullopt;
  return std::string(s.substr(start, pos - start));
}

inline char lower_ascii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch; }

// Written as a reduction so that it vectorises: this runs once per candidate.
bool is_ascii(std::string_view s) {
  // The top bit of acc ends up set exactly when some byte has it set, so an empty string counts as
  // ASCII.
  unsigned char acc = 0;
  for (unsigned char ch : s) acc |= ch;
  return acc < 0x80;
}

// `path` is `query`, or ends with "." + `query`; with `fold_path`, ASCII letters
// of `path` are lowered before comparing.
bool dotted_suffix(std::string_view path, std::string_view query, bool fold_path) {
  if (path.size() < query.size()) return false;
  // For path "a.b.Foo" and query "Foo" the offset is 7 - 3 = 4 and path[3] is the dot, so it can
  // match. Query "oo" gives offset 5, where path[4] is "F", and is refused.
  std::size_t off = path.size() - query.size();
  if (off != 0 && path[off - 1] != '.') return false;
  if (!fold_path) return path.substr(off) == query;
  // Only the path is lowered here, so the query must arrive lowered already.
  for (std::size_t i = query.size(); i-- > 0;)
    if (lower_ascii(path[off + i]) != query[i]) return false;
  return true;
}

}  // namespace

void NameMap::append(std::string_view name, Candidate c) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) {
    // The size is taken before the new entry is added, so it is that entry's position. Storing
    // positions rather than addresses keeps index_ valid while entries_ grows.
    it = index_.emplace(std::string(name), entries_.size()).first;
    entries_.emplace_back(std::string(name), std::vector<Candidate>{});
  }
  entries_[it->second].second.push_back(std::move(c));
}

const std::vector<Candidate>* NameMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// All or nothing: any malformed part yields none, never a partial list. "s m p v a/B#c()." has the
// components s, m, p and v, then the namespace a, the type B and the method c.
std::optional<std::vector<ScipDescriptor>> parse_scip_descriptors(std::string_view s) {
  if (s.starts_with("local ")) return std::nullopt;
  std::size_t pos = 0;
  // Scheme, manager, package name and version, each ended by one blank; a
  // blank inside a component is written twice.
  for (int component = 0; component < 4; ++component) {
    std::size_t start = pos;
    for (;;) {
      if (pos >= s.size()) return std::nullopt;
      if (s[pos] == ' ') {
        if (pos + 1 < s.size() && s[pos + 1] == ' ') {
          pos += 2;
          continue;
        }
        break;
      }
      ++pos;
    }
    // An empty component is malformed.
    if (pos == start) return std::nullopt;
    ++pos;
  }
  using S = ScipDescriptor::Suffix;
  std::vector<ScipDescriptor> out;
  while (pos < s.size()) {
    char open = s[pos];
    // Parameters are enclosed in their brackets, while the other descriptors carry their mark
    // after the name, so they are recognised before a name is read.
    if (open == '[' || open == '(') {
      ++pos;
      auto name = parse_name(s, pos);
      char close = open == '[' ? ']' : ')';
      if (!name || pos >= s.size() || s[pos] != close) return std::nullopt;
      ++pos;
      out.push_back({std::move(*name), open == '[' ? S::TypeParameter : S::Parameter});
      continue;
    }
    auto name = parse_name(s, pos);
    if (!name || pos >= s.size()) return std::nullopt;
    S suffix;
    switch (s[pos++]) {
      case '/': suffix = S::Namespace; break;
      case '#': suffix = S::Type; break;
      case '.': suffix = S::Term; break;
      case ':': suffix = S::Meta; break;
      case '!': suffix = S::Macro; break;
      // Text between the parentheses tells overloads apart and is skipped: "c()." and "c(+1)."
      // both give the method c, and only the full symbol keeps the difference.
      case '(': {
        while (pos < s.size() && is_identifier_char(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos + 1 >= s.size() || s[pos] != ')' || s[pos + 1] != '.') return std::nullopt;
        pos += 2;
        suffix = S::Method;
        break;
      }
      default: return std::nullopt;
    }
    out.push_back({std::move(*name), suffix});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Candidate> scip_candidate(std::string_view symbol) {
  auto descriptors = parse_scip_descriptors(symbol);
  if (!descriptors) return std::nullopt;
  using S = ScipDescriptor::Suffix;
  DescriptorKind kind;
  // The last descriptor alone decides the kind; those before it only add to the path. "s m p v
  // a/B#c()." becomes the path "a.B.c" with kind METHOD.
  switch (descriptors->back().suffix) {
    case S::Namespace: kind = DescriptorKind::NAMESPACE; break;
    case S::Type: kind = DescriptorKind::TYPE; break;
    case S::Term: kind = DescriptorKind::TERM; break;
    case S::Method:
    case S::Macro: kind = DescriptorKind::METHOD; break;
    case S::Meta: kind = DescriptorKind::META; break;
    default: return std::nullopt;  // parameters are no search targets
  }
  std::string path;
  for (const ScipDescriptor& d : *descriptors) {
    if (!path.empty()) path += '.';
    path += d.name;
  }
  return Candidate{std::string(symbol), std::move(path), kind};
}

NameMap name_map(sqlite::Connection& conn) {
  NameMap map;
  // The ordering by id fixes the order of candidates under one name.
  auto st = conn.prepare("SELECT symbol, display_name FROM global_symbols ORDER BY id");
  while (st.step()) {
    if (st.is_null(0)) continue;
    std::string symbol = st.column_text(0);
    auto candidate = scip_candidate(symbol);
    if (!candidate) continue;
    std::string display = st.column_text(1);
    // Parsing again cannot fail here, because scip_candidate has just accepted the same symbol,
    // and an accepted symbol has at least one descriptor.
    if (display.empty()) display = parse_scip_descriptors(symbol)->back().name;
    map.append(display, std::move(*candidate));
  }
  return map;
}

std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query, SuffixMatchOptions options) {
  std::vector<Candidate> out;
  if (query.empty()) return out;
  if (options.case_sensitive) {
    for (const auto& [name, candidates] : map)
      for (const Candidate& c : candidates)
        if (dotted_suffix(c.dotted_path, query, false)) out.push_back(c);
    return out;
  }
  // The query is lowered once for the whole scan, as dotted_suffix expects.
  std::string folded = unicode_lower(query);
  for (const auto& [name, candidates] : map)
    for (const Candidate& c : candidates) {
      // Lowering works code point by code point and the suffix starts right
      // after an ASCII ".", so an ASCII-folded match is a match. Otherwise only
      // a path with non-ASCII characters can still match once fully lowered.
      bool hit = dotted_suffix(c.dotted_path, folded, true) ||
                 (!is_ascii(c.dotted_path) && dotted_suffix(unicode_lower(c.dotted_path), folded, false));
      if (hit) out.push_back(c);
    }
  return out;
}

std::string db_path(sqlite::Connection& conn) {
  // Each row holds a sequence number, a schema name and a file, so column 2 of the first row is
  // the main database's file.
  auto st = conn.prepare("PRAGMA database_list");
  if (!st.step()) return {};
  return st.column_text(2);
}

}  // namespace vorlan::symbols

// Earlier fields are mixed into the later steps, so the order of the fields matters. std::hash
// values are dependable only within one program run and must not be stored.
std::size_t std::hash<vorlan::symbols::Candidate>::operator()(const vorlan::symbols::Candidate& c) const noexcept {
  std::size_t h = std::hash<std::string>{}(c.symbol);
  h ^= std::hash<std::string>{}(c.dotted_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(c.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
