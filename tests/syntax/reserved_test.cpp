// A syntax error at the head of a declaration never turns a reserved word into
// a name, and a language's reserved words are keywords of its pinned grammar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::ElementsAreArray;

class ReservedNames : public testing::RulesTest {};

struct Case {
  std::string_view language;
  std::string_view source;
  std::vector<std::string> outline;
};

TEST_F(ReservedNames, SyntaxErrorsNeverNameADeclarationWithAKeyword) {
  const std::vector<Case> cases = {
      // A parenthesised prototype behind an export macro.
      {"c", "LUA_API int (lua_gettop) (lua_State *L);\n", {}},
      // A macro call without its semicolon before an if statement.
      {"c", "void f(void) {\n  FOO(x)\n  if (a) { b(); }\n}\n", {"f method"}},
      // A C++ scoped enum in a header read as C.
      {"c", "enum class Color { Red };\n", {}},
      {"cpp", "void f() {\n  FOO(x)\n  if (a) { b(); }\n}\n", {"f method"}},
      // An #if that opens a method the #endif does not close.
      {"csharp",
       "class A {\n#if DEBUG\n  void F() {\n#endif\n    if (x) { Y(); }\n  }\n}\n",
       {"A type", "A.F method < A"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(of(c.language, c.source), ElementsAreArray(c.outline)) << c.source;
  }
}

TEST_F(ReservedNames, KeywordsStayNamesWhereTheLanguageAllowsThem) {
  const std::vector<Case> cases = {
      {"javascript", "class A { delete() {} if() {} }\n",
       {"A type", "A.delete method < A", "A.if method < A"}},
      {"ruby", "class A\n  def class; end\nend\n", {"A type", "A.class method < A"}},
      {"php", "<?php class A { function list() {} }\n", {"A type", "A.list method < A"}},
      // Only a scoped enum loses its keyword: C code may name a struct `class`.
      {"c", "struct class { int n; };\n", {"class type"}},
      {"python", "def match(): pass\n", {"match method"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(of(c.language, c.source), ElementsAreArray(c.outline)) << c.source;
  }
}

// The grammar source of each language under the pinned npm packages.
std::filesystem::path grammar_json(std::string_view language) {
  static const std::map<std::string_view, std::string_view> dirs = {
      {"python", "tree-sitter-python/src"},
      {"javascript", "tree-sitter-javascript/src"},
      {"typescript", "tree-sitter-typescript/typescript/src"},
      {"tsx", "tree-sitter-typescript/tsx/src"},
      {"java", "tree-sitter-java/src"},
      {"kotlin", "@tree-sitter-grammars/tree-sitter-kotlin/src"},
      {"swift", "tree-sitter-swift/src"},
      {"go", "tree-sitter-go/src"},
      {"ruby", "tree-sitter-ruby/src"},
      {"rust", "tree-sitter-rust/src"},
      {"c", "tree-sitter-c/src"},
      {"cpp", "tree-sitter-cpp/src"},
      {"csharp", "tree-sitter-c-sharp/src"},
      {"php", "tree-sitter-php/php/src"},
      {"scala", "tree-sitter-scala/src"},
      {"bash", "tree-sitter-bash/src"},
      {"sql", "@derekstride/tree-sitter-sql/src"},
  };
  return std::filesystem::path(VORLAN_SOURCE_DIR) / "deps/node_modules" /
         std::string(dirs.at(language)) / "grammar.json";
}

// Every word-like string token of a grammar, anonymous aliases (PHP's
// case-blind keywords) and keyword_<word> rules (SQL's) included.
std::set<std::string> grammar_keywords(const std::filesystem::path& path) {
  std::ifstream in(path);
  const nlohmann::json grammar = nlohmann::json::parse(in);
  std::set<std::string> out;
  const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
  auto add = [&](const std::string& s) {
    if (std::regex_match(s, word)) out.insert(s);
  };
  std::vector<const nlohmann::json*> todo{&grammar.at("rules")};
  while (!todo.empty()) {
    const nlohmann::json& n = *todo.back();
    todo.pop_back();
    if (n.is_object() && n.contains("type") && n.at("type").is_string()) {
      const std::string type = n.at("type").get<std::string>();
      if (type == "STRING") add(n.at("value").get<std::string>());
      if (type == "ALIAS" && !n.value("named", true)) add(n.at("value").get<std::string>());
    }
    if (n.is_structured()) {
      for (const auto& v : n) todo.push_back(&v);
    }
  }
  for (const auto& [name, rule] : grammar.at("rules").items()) {
    if (name.rfind("keyword_", 0) == 0) out.insert(name.substr(8));
  }
  return out;
}

TEST(ReservedWords, EveryLanguageHasASetOfItsGrammarsKeywords) {
  ASSERT_EQ(detail::RESERVED_WORDS.size(), FACTORIES.size());
  for (std::size_t i = 0; i < FACTORIES.size(); ++i) {
    const detail::ReservedWords& entry = detail::RESERVED_WORDS[i];
    ASSERT_EQ(entry.language, FACTORIES[i].language);
    const std::set<std::string> keywords = grammar_keywords(grammar_json(entry.language));
    for (std::string_view w : entry.words) {
      std::string word(w);
      if (entry.ignore_case) {
        for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      EXPECT_TRUE(keywords.count(word)) << entry.language << " reserves " << word
                                        << ", which its grammar does not know";
    }
  }
}

}  // namespace
}  // namespace vorlan::syntax
