#include "vorlan/common/scip_symbol.hpp"

namespace vorlan {
namespace {

// Reads one component from `pos`; a doubled blank stands for a blank. True
// when a single separating blank ended it (and was consumed), false when the
// text ran out first.
bool next_component(std::string_view s, std::size_t& pos, std::string& out) {
  out.clear();
  while (pos < s.size()) {
    if (s[pos] == ' ') {
      if (pos + 1 < s.size() && s[pos + 1] == ' ') {
        out += ' ';
        pos += 2;
        continue;
      }
      ++pos;
      return true;
    }
    out += s[pos++];
  }
  return false;
}

}  // namespace

bool is_local_scip_symbol(std::string_view symbol) noexcept { return symbol.starts_with("local "); }

std::optional<ScipSymbol> parse_scip_symbol(std::string_view symbol) {
  if (is_local_scip_symbol(symbol)) return std::nullopt;
  ScipSymbol s;
  std::size_t pos = 0;
  if (!next_component(symbol, pos, s.scheme) || !next_component(symbol, pos, s.manager) ||
      !next_component(symbol, pos, s.name))
    return std::nullopt;
  next_component(symbol, pos, s.version);
  s.descriptors = std::string(symbol.substr(pos));
  return s;
}

}  // namespace vorlan
