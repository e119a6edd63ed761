// Declarations of C and C++ sources through extract_file: functions read from
// declarator chains, typedef names, named specifiers, out-of-line scopes,
// namespaces and aliases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace vorlan::syntax {
namespace {

ParsedSyntax extract(const std::string& language, const std::string& source) {
  static ParserPool pool;
  return extract_file(language == "c" ? "f.c" : "f.cpp", source, language, pool);
}

std::vector<std::string> decls(const std::string& language, const std::string& source) {
  return testing::decl_lines(extract(language, source).symbols);
}

using Lines = std::vector<std::string>;

struct Case {
  const char* language;
  const char* source;
  Lines expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(decls(c.language, c.source), c.expected) << c.language << ": " << c.source;
}

TEST(CRule, SpecifiersAreTypesOnlyWhenTheyDeclareOne) {
  check_cases({
      {"c", "struct point { int x, y; };", {"TYPE point point"}},
      {"c", "enum color { RED, GREEN };", {"TYPE color color"}},
      {"c", "union u { int i; float f; };", {"TYPE u u"}},
      {"c", "struct S;", {"TYPE S S"}},
      {"c", "struct S *p;", {}},
      {"c", "struct S make(void);", {"METHOD make make"}},
      {"c", "struct { int x; } anonymous_var;", {}},
      // The parameter's specifier is a type of its own, found inside g.
      {"c", "void g(struct S *p);", {"METHOD g g", "TYPE S g.S ^g"}},
      {"c", "typedef struct { int x; } Point;", {"TYPE Point Point"}},
      {"c", "typedef struct Node Node;", {"TYPE Node Node", "TYPE Node Node.Node ^Node"}},
  });
}

TEST(CRule, DeclaratorChainsDecideFunctionsAndTypedefs) {
  check_cases({
      {"c", "int counter = 0;", {}},
      {"c", "int x;", {}},
      {"c", "int a[4];", {}},
      {"c", "static int add(int a, int b) { return a + b; }", {"METHOD add add"}},
      {"c", "int *f(void);", {"METHOD f f"}},
      {"c", "int (f)(void);", {"METHOD f f"}},
      {"c", "int (*fp)(int);", {}},
      {"c", "int *(*table[3])(void);", {}},
      {"c", "int a, f(void);", {}},
      {"c", "int f(void), a;", {"METHOD f f"}},
      {"c", "int f(void);\nint f(void) { return 0; }", {"METHOD f f", "METHOD f f"}},
      {"c", "typedef int (*cmp_fn)(const void *, const void *);", {"TYPE cmp_fn cmp_fn"}},
      {"c", "typedef unsigned long size_type;", {"TYPE size_type size_type"}},
      {"c", "typedef int vec[3];", {"TYPE vec vec"}},
      {"cpp", "void f [[deprecated]] ();", {"METHOD f f"}},
      {"cpp", "int x [[maybe_unused]];", {}},
      // A function declarator whose name did not parse names nothing.
      {"cpp", "void A::(int) {}", {}},
      // In C a struct member never declares a function, even a pointer to one.
      {"c", "struct ops { int (*open)(void); int count; };", {"TYPE ops ops"}},
  });
}

// A calling convention in a parenthesized declarator stands beside the
// declarator; it is neither a name nor the end of the chain.
TEST(CRule, CallingConventionIsNotTakenAsTheName) {
  check_cases({
      {"c", "void (__stdcall *cb)(int);", {}},
      {"c", "void (__stdcall handler)(int);", {"METHOD handler handler"}},
      {"c", "typedef void (__stdcall *callback_t)(int);", {"TYPE callback_t callback_t"}},
      {"cpp", "void (__cdecl *cb)(int);", {}},
      // The C grammar files a calling convention before the declarator under
      // the declaration's declarator field.
      {"c", "void __stdcall f(int);", {"METHOD f f"}},
      {"c", "int __cdecl g(void), x;", {"METHOD g g"}},
      {"c", "int x, __cdecl g(void);", {}},
  });
}

// A comment inside a declarator is a child of the wrapper around it, but it
// is never the declarator the wrapper holds.
TEST(CRule, CommentsInsideDeclaratorsAreSkipped) {
  check_cases({
      {"c", "int (/* note */ f)(void);", {"METHOD f f"}},
      {"c", "typedef int (/* c */ *handler)(void);", {"TYPE handler handler"}},
      {"c", "int (/* c */ *fp)(void);", {}},
      {"cpp", "int& /* ref */ get();", {"METHOD get get"}},
      {"cpp", "int& /* ref */ r = x;", {}},
  });
}

TEST(CRule, FunctionBodiesAndDamagedCodeStillYieldTheirDeclarations) {
  ParsedSyntax parsed = extract("c", "int before(void) { struct local { int v; }; return 0; }\n"
                                     "int broken( { ;\n"
                                     "int after(void) { return 1; }\n");
  EXPECT_EQ(parsed.state, syntax::FileState::PARTIAL);
  Lines names;
  for (const auto& s : parsed.symbols) names.push_back(s.qualified_name);
  EXPECT_NE(std::find(names.begin(), names.end(), "before.local"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "after"), names.end());
}

TEST(CppRule, ClassesMembersAndOutOfLineDefinitions) {
  check_cases({
      {"cpp", "class Widget { public: void draw(); int w; static int (*hook)(int); };",
       {"TYPE Widget Widget", "METHOD draw Widget.draw ^Widget"}},
      {"cpp", "void Widget::draw() {}", {"METHOD draw Widget.draw"}},
      {"cpp", "namespace ns { void A::B::f() {} }", {"NAMESPACE ns ns", "METHOD f ns.A.B.f ^ns"}},
      {"cpp", "A::A() {}\nA::~A() {}\nbool A::operator==(const A&) const { return true; }",
       {"METHOD A A.A", "METHOD ~A A.~A", "METHOD operator== A.operator=="}},
      {"cpp", "template<> void X<int>::f() {}", {"METHOD f X<int>.f"}},
      {"cpp", "void ::g() {}", {"METHOD ::g ::g"}},
      {"cpp", "struct A { A(); ~A(); virtual void v() = 0; };",
       {"TYPE A A", "METHOD A A.A ^A", "METHOD ~A A.~A ^A", "METHOD v A.v ^A"}},
      {"cpp", "class A::B { void m(); };", {"TYPE A::B A::B", "METHOD m A::B.m ^A::B"}},
      {"cpp", "class Fwd;\nclass Fwd* make();", {"TYPE Fwd Fwd", "METHOD make make"}},
      {"cpp", "auto f = [](int x) { return x; };", {}},
      {"cpp", "enum class Color { Red, Green };", {"TYPE Color Color"}},
  });
}

// Functions returning references: the reference declarator of the C++
// grammar has no field for the declarator it wraps.
TEST(CppRule, FunctionsReturningReferencesAreMethods) {
  check_cases({
      {"cpp", "int& get();", {"METHOD get get"}},
      {"cpp", "struct W { W& operator=(const W&); int&& take(); const int& at(int) const; };",
       {"TYPE W W", "METHOD operator= W.operator= ^W", "METHOD take W.take ^W", "METHOD at W.at ^W"}},
      {"cpp", "std::ostream& operator<<(std::ostream&, const W&);", {"METHOD operator<< operator<<"}},
      {"cpp", "W& W::operator=(const W&) { return *this; }", {"METHOD operator= W.operator="}},
      {"cpp", "int& r = x;", {}},
      {"cpp", "int (&arr)[3] = a;", {}},
      {"cpp", "int& (*pick)(int);", {}},
  });
}

TEST(CppRule, TemplatesAreRecognisedUnderTheirPlainNames) {
  check_cases({
      {"cpp", "template<typename T> class Box { T get() const; };", {"TYPE Box Box", "METHOD get Box.get ^Box"}},
      {"cpp", "template<typename T> using Vec = std::vector<T>;", {"TYPE Vec Vec"}},
      {"cpp", "template<typename T> T max_of(T a, T b) { return a > b ? a : b; }", {"METHOD max_of max_of"}},
      {"cpp", "template<class T> struct Fwd;", {"TYPE Fwd Fwd"}},
      {"cpp", "template<class T> template<class U> void A<T>::f(U) {}", {"METHOD f A<T>.f"}},
  });

  // The declaration's bytes start at the template keyword, its rows and
  // columns at the class itself.
  ParsedSyntax parsed = extract("cpp", "template<typename T>\nclass Box {};");
  ASSERT_EQ(parsed.symbols.size(), 1u);
  EXPECT_EQ(parsed.symbols[0].declaration.start_byte, 0);
  EXPECT_EQ(parsed.symbols[0].declaration.start_line, 1);
  EXPECT_EQ(parsed.symbols[0].declaration.start_character, 0);
}

TEST(CppRule, NamespacesAndAliases) {
  check_cases({
      {"cpp", "namespace outer::inner { void f(); }",
       {"NAMESPACE outer::inner outer::inner", "METHOD f outer::inner.f ^outer::inner"}},
      {"cpp", "namespace a { namespace b { } }", {"NAMESPACE a a", "NAMESPACE b a.b ^a"}},
      {"cpp", "namespace { void local_fn(); }", {"METHOD local_fn local_fn"}},
      {"cpp", "namespace n { namespace { void hidden(); } }", {"NAMESPACE n n", "METHOD hidden n.hidden ^n"}},
      {"cpp", "namespace fs = std::filesystem;", {"NAMESPACE fs fs"}},
      {"cpp", "using Vec = std::vector<int>;", {"TYPE Vec Vec"}},
      {"cpp", "typedef unsigned long size_type;", {"TYPE size_type size_type"}},
  });
}

}  // namespace
}  // namespace vorlan::syntax
