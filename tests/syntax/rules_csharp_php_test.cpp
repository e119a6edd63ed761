// Declarations of C# and PHP sources through extract_file: types, methods,
// namespaces (block and header form), using aliases and callable variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace vorlan::syntax {
namespace {

// Returns one line per symbol: kind, name, qualified name, then ^ and the parent's qualified name
// if it has one. The pool is static, so all cases share it. Each source must also parse without
// errors, or the case fails even when its lines match.
std::vector<std::string> decls(const std::string& language, const std::string& source) {
  static ParserPool pool;
  ParsedSyntax parsed = extract_file(language == "php" ? "f.php" : "F.cs", source, language, pool);
  EXPECT_EQ(parsed.state, syntax::FileState::PARSED) << source;
  return testing::decl_lines(parsed.symbols);
}

using Lines = std::vector<std::string>;

struct Case {
  const char* source;
  Lines expected;
};

// Compares whole lists, so order, repeats and unexpected extra symbols all count. EXPECT lets the
// remaining cases run after a mismatch.
void check_cases(const char* language, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(decls(language, c.source), c.expected) << c.source;
}

// A dotted namespace stays one symbol instead of nesting. Constructor and destructor both take the
// plain class name, so C.C appears twice, while properties, events, operators and enum members
// yield nothing.
TEST(CsharpRule, TypesMethodsAndBlockNamespaces) {
  check_cases("csharp", {
      {"namespace Shop { class Cart { void Add() { } } }",
       {"NAMESPACE Shop Shop", "TYPE Cart Shop.Cart ^Shop", "METHOD Add Shop.Cart.Add ^Shop.Cart"}},
      {"namespace Company.Tools { class Widget { } }",
       {"NAMESPACE Company.Tools Company.Tools", "TYPE Widget Company.Tools.Widget ^Company.Tools"}},
      {"interface IStore { void Save(); }", {"TYPE IStore IStore", "METHOD Save IStore.Save ^IStore"}},
      {"delegate void Notify();", {"TYPE Notify Notify"}},
      {"record Point(int X, int Y);", {"TYPE Point Point"}},
      {"struct V { } enum E { A, B }", {"TYPE V V", "TYPE E E"}},
      {"class C { C() { } ~C() { } int P { get; set; } event System.Action Ev; "
       "public static C operator +(C a, C b) => a; }",
       {"TYPE C C", "METHOD C C.C ^C", "METHOD C C.C ^C"}},
      {"class C { void M() { int Local() => 1; } }",
       {"TYPE C C", "METHOD M C.M ^C", "METHOD Local C.M.Local ^C.M"}},
  });
}

// The header has no braces around the classes, yet both become its children, and Ship gets its
// prefix through Order.
TEST(CsharpRule, FileScopedNamespaceIsAHeaderForWhatFollows) {
  check_cases("csharp", {
      {"namespace Shop.Core;\nclass Order { void Ship() { } }\nclass Invoice { }",
       {"NAMESPACE Shop.Core Shop.Core", "TYPE Order Shop.Core.Order ^Shop.Core",
        "METHOD Ship Shop.Core.Order.Ship ^Shop.Core.Order", "TYPE Invoice Shop.Core.Invoice ^Shop.Core"}},
  });
}

// An alias is a TERM, and a plain using declares nothing. A variable or field counts as a METHOD
// when its initializer is a lambda or an anonymous delegate, so square, h and sq are listed but n
// and plain are not.
TEST(CsharpRule, UsingAliasesAndCallableVariables) {
  check_cases("csharp", {
      {"using IO = System.IO;", {"TERM IO IO"}},
      {"using System.Linq;", {}},
      {"class C { void M() { var square = (int x) => x * x; var n = 3; var h = delegate { }; } }",
       {"TYPE C C", "METHOD M C.M ^C", "METHOD square C.M.square ^C.M", "METHOD h C.M.h ^C.M"}},
      {"class C { System.Func<int, int> sq = x => x * x; int plain = 4; }",
       {"TYPE C C", "METHOD sq C.sq ^C"}},
  });
}

// A namespace without braces covers what follows, and a second one nests in the first: B after A
// becomes A.B. With braces the scope ends at the closing one, so top has no prefix, and a nameless
// namespace adds neither symbol nor prefix.
TEST(PhpRule, TypesFunctionsAndNamespaces) {
  check_cases("php", {
      {"<?php\nnamespace App;\nclass User { function save() {} }",
       {"NAMESPACE App App", "TYPE User App.User ^App", "METHOD save App.User.save ^App.User"}},
      // Only the first segment of a qualified namespace name is taken.
      {"<?php\nnamespace App\\Models;\nclass User {}", {"NAMESPACE App App", "TYPE User App.User ^App"}},
      {"<?php\nnamespace A;\nnamespace B;\nfunction f() {}",
       {"NAMESPACE A A", "NAMESPACE B A.B ^A", "METHOD f A.B.f ^A.B"}},
      {"<?php\nnamespace Lib { class K {} }\nfunction top() {}",
       {"NAMESPACE Lib Lib", "TYPE K Lib.K ^Lib", "METHOD top top"}},
      {"<?php\nnamespace { function g() {} }", {"METHOD g g"}},
      {"<?php\ninterface I { public function run(); }\ntrait Greets {}\nenum Suit {}",
       {"TYPE I I", "METHOD run I.run ^I", "TYPE Greets Greets", "TYPE Suit Suit"}},
      {"<?php\nfunction outer() { function inner() {} }", {"METHOD outer outer", "METHOD inner outer.inner ^outer"}},
  });
}

// The name drops its dollar sign, so $cb becomes cb. Property and array element targets give no
// symbol even when they hold a function, and strlen(...) gives none because it is call syntax, not
// a function literal.
TEST(PhpRule, OnlyPlainVariablesHoldingFunctionsAreMethods) {
  check_cases("php", {
      {"<?php\n$cb = function () {};", {"METHOD cb cb"}},
      {"<?php\n$double = fn($x) => $x * 2;", {"METHOD double double"}},
      {"<?php\n$this->cb = function () {};", {}},
      {"<?php\n$arr['k'] = function () {};", {}},
      {"<?php\n$x = 5;", {}},
      {"<?php\n$f = strlen(...);", {}},
  });
}

}  // namespace
}  // namespace vorlan::syntax
