// Helpers shared by the syntax test files.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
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

// One line per declaration in walk order: "KIND name qualified_name", then
// " ^" and the parent's qualified name when there is a parent. KIND is the
// kind's text in capitals ("TYPE").
inline std::vector<std::string> decl_lines(const std::vector<SyntaxSymbol>& symbols) {
  std::map<std::string, std::string> qualified_by_id;
  std::vector<std::string> out;
  for (const SyntaxSymbol& s : symbols) {
    qualified_by_id[s.symbol] = s.qualified_name;
    std::string line(symbols::to_text(s.kind));
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line += " " + s.name + " " + s.qualified_name;
    if (s.parent_symbol) line += " ^" + qualified_by_id.at(*s.parent_symbol);
    out.push_back(line);
  }
  return out;
}

// A test with a parser pool of its own; of() is the outline of a source.
class RulesTest : public ::testing::Test {
 protected:
  std::vector<std::string> of(std::string_view language, std::string_view source) {
    return outline(pool_, language, source);
  }
  ParserPool pool_;
};

}  // namespace vorlan::syntax::testing
