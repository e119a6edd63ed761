// Helpers shared by the syntax test files.
#pragma once

#include <string>
#include <vector>

#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax::testing {

// One symbol as "<qualified_name> <kind>[ < <parent qualified_name>]".
inline std::vector<std::string> outline(const std::vector<SyntaxSymbol>& symbols) {
  std::vector<std::string> out;
  for (const SyntaxSymbol& s : symbols) {
    std::string line = s.qualified_name + " " + std::string(symbols::to_text(s.kind));
    if (s.parent_symbol) {
      std::string parent = "?";
      for (const SyntaxSymbol& p : symbols) {
        if (p.symbol == *s.parent_symbol) parent = p.qualified_name;
      }
      line += " < " + parent;
    }
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> outline(ParserPool& pool, std::string_view language,
                                        std::string_view source) {
  return outline(extract_file("f", source, language, pool).symbols);
}

}  // namespace vorlan::syntax::testing
