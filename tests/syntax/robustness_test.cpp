// Extraction over hostile input: random and mutated bytes in every language,
// very wide and very deep trees.
#include <gtest/gtest.h>

#include <random>

#include "vorlan/common/text.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {
namespace {

// A small valid-looking file per language, the seed of the mutations.
const char* seed_source(std::string_view language) {
  // Each seed declares at least one type or function and parses as a starting point; typescript
  // and tsx share one. The last return is the fallback, so a language without its own branch is
  // given the SQL text.
  if (language == "python") return "@d\nclass A(B):\n    def f(self, x=1):\n        return lambda: x\n";
  if (language == "javascript") return "export class A { m() { const f = () => 1; } }\nconst o = {p: function g() {}};\n";
  if (language == "typescript" || language == "tsx") return "namespace N { export interface I { m(): void } }\nabstract class C<T> { abstract f(): T; }\n";
  if (language == "java") return "package p;\nclass A { void m() {} interface I {} }\n";
  if (language == "kotlin") return "package p\nclass A { fun m() {} }\nobject O\n";
  if (language == "swift") return "class A { func m() {} }\nextension A { var v: Int { 1 } }\n";
  if (language == "go") return "package p\nfunc (r *T) M() {}\ntype T struct{}\n";
  if (language == "ruby") return "module M\n  class A\n    def m; end\n  end\nend\n";
  if (language == "rust") return "mod m { struct S; impl S { fn f(&self) {} } }\n";
  if (language == "c") return "struct s { int a; };\nint f(int x) { return x; }\n";
  if (language == "cpp") return "namespace n { template <class T> class A { void f(); }; }\nvoid n::A::f() {}\n";
  if (language == "csharp") return "namespace N { class A { void M() {} } }\n";
  if (language == "php") return "<?php\nnamespace N;\nclass A { function m() {} }\n";
  if (language == "scala") return "package p\nobject O { def f = 1 }\n";
  if (language == "bash") return "f() { echo hi; }\nfunction g { :; }\n";
  return "CREATE TABLE t (a INT);\nCREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql;\n";
}

// Works on its own copy of the text but advances the caller's generator, so the order of calls
// decides which inputs follow. One call applies 1 to 8 edits, each to the result of the one
// before.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, which is valid for inserting and truncating. Edits that
    // touch an existing byte take it modulo the size, and need the empty check because that modulo
    // would divide by zero.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte (often invalid UTF-8)
        if (!s.empty()) s[at % s.size()] = static_cast<char>(byte(rng));
        break;
      case 1:  // insert an ASCII punctuation/keyword-ish byte
        // The literal holds 26 characters, the same number as the modulus; change both together.
        s.insert(at, 1, "{}()[]<>;:,.=@'\"\\/#$\n\t *&|"[rng() % 26]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 6);
        break;
      case 3:  // duplicate a slice somewhere else
        if (!s.empty()) {
          const std::size_t from = rng() % s.size();
          // substr makes a copy first, so the string can be inserted into itself.
          s.insert(at, s.substr(from, 1 + rng() % 24));
        }
        break;
      case 4:  // truncate
        s.resize(at);
        break;
      default:  // a multi-byte character, possibly cut
        // The literal is a two-, a three- and a four-byte character, 9 bytes in all. A cut after
        // 2, 5 or 9 bytes leaves whole characters, any other leaves a broken one.
        s.insert(at, std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80").substr(0, 1 + rng() % 9));
        break;
    }
  }
  return s;
}

// States what must hold for any input: invalid UTF-8 fails with a reason and no symbols or tree,
// while valid UTF-8 gives a tree however broken the syntax. An ASSERT leaves only this function,
// so callers have to look at HasFatalFailure themselves.
void check_result(const ParsedSyntax& r, std::string_view source) {
  const bool valid = is_valid_utf8(source);
  if (!valid) {
    ASSERT_EQ(r.state, syntax::FileState::FAILED);
    ASSERT_TRUE(r.reason.has_value());
    ASSERT_TRUE(r.symbols.empty());
    ASSERT_TRUE(r.tree.empty());
    return;
  }
  ASSERT_TRUE(r.state == FileState::PARSED || r.state == FileState::PARTIAL) << to_text(r.state);
  ASSERT_FALSE(r.tree.empty());
  for (const SyntaxSymbol& s : r.symbols) {
    ASSERT_LE(0, s.selection.start_byte);
    ASSERT_LE(s.selection.start_byte, s.selection.end_byte);
    ASSERT_LE(s.selection.end_byte, static_cast<int64_t>(source.size()));
    // The declaration must enclose the selection, and the name must be exactly the selected bytes.
    // A selection that cut a character would make slice_text throw.
    ASSERT_LE(s.declaration.start_byte, s.selection.start_byte);
    ASSERT_GE(s.declaration.end_byte, s.selection.end_byte);
    ASSERT_EQ(s.name, slice_text(source, s.selection.start_byte, s.selection.end_byte));
    ASSERT_EQ(s.symbol.size(), 71u);
  }
}

TEST(Robustness, RandomAndMutatedBytesInEveryLanguage) {
  ParserPool pool;
  // The fixed seed repeats the same generator sequence on each run, so a failing input can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (const LanguageEntry& entry : FACTORIES) {
    SCOPED_TRACE(std::string(entry.language));
    const std::string seed = seed_source(entry.language);
    check_result(extract_file("f", seed, entry.language, pool), seed);
    std::string current = seed;
    // Restarting at 0, 25, 50 and so on gives six chains of 25 steps, from lightly damaged to
    // badly damaged text.
    for (int i = 0; i < 150; ++i) {
      // Mutations accumulate for a while, then restart from the seed.
      current = mutate(i % 25 == 0 ? seed : current, rng);
      ParsedSyntax r = extract_file("f", current, entry.language, pool);
      check_result(r, current);
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "input: " << ::testing::PrintToString(current);
        return;
      }
    }
    for (int i = 0; i < 20; ++i) {
      std::string noise(rng() % 300, '\0');
      // Odd rounds draw bytes below 128, which are always valid UTF-8 and so reach the parser;
      // even rounds draw from all 256 values.
      for (char& c : noise) c = static_cast<char>(rng() % (i % 2 ? 128 : 256));
      ParsedSyntax r = extract_file("f", noise, entry.language, pool);
      check_result(r, noise);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(Robustness, WideFileIsWalkedWhole) {
  std::string src;
  for (int i = 0; i < 100000; ++i) src += "x = 1\n";
  src += "def last(): pass\n";
  ParserPool pool;
  ParsedSyntax r = extract_file("wide.py", src, "python", pool);
  EXPECT_EQ(r.state, syntax::FileState::PARSED);
  ASSERT_EQ(r.symbols.size(), 1u);
  // Rows count from zero, so 100000 lines before the function put it on row 100000. A walk that
  // stopped early would miss this last statement.
  EXPECT_EQ(r.symbols[0].selection.start_line, 100000);
}

// The inner function sits under 20000 nested arrays, where a walk using one stack frame per level
// could overflow. Arrays add no scope, so the qualified name stays "outer.deep".
TEST(Robustness, DeepNestingDoesNotRecurse) {
  const int depth = 20000;
  std::string src = "function outer() {\n";
  for (int i = 0; i < depth; ++i) src += "[";
  src += "function deep() {}";
  for (int i = 0; i < depth; ++i) src += "]";
  src += "\n}\n";
  ParserPool pool;
  ParsedSyntax r = extract_file("deep.js", src, "javascript", pool);
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[1].qualified_name, "outer.deep");
}

}  // namespace
}  // namespace vorlan::syntax
