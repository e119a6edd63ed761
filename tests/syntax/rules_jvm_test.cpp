// Declarations of Java, Kotlin and Scala sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::outline;

using JvmRules = testing::RulesTest;

TEST_F(JvmRules, JavaPackageHeaderQualifiesAndParentsTheFile) {
  ParsedSyntax parsed = extract_file("Foo.java",
                                     "package a.b.c;\n"
                                     "import java.util.List;\n"
                                     "public class Foo {\n"
                                     "  private int count;\n"
                                     "  public Foo() {}\n"
                                     "  void bar() { Runnable r = () -> {}; }\n"
                                     "  Object anon = new Object() { public String toString() { return \"\"; } };\n"
                                     "  static { }\n"
                                     "}\n"
                                     "enum E { X, Y; void m() {} }\n",
                                     "java", pool_);
  // PARSED here means the outline below comes from a tree without error or missing nodes.
  EXPECT_EQ(parsed.state, syntax::FileState::PARSED);
  EXPECT_THAT(outline(parsed.symbols),
              ElementsAre("a.b.c namespace", "a.b.c.Foo type < a.b.c", "a.b.c.Foo.Foo method < a.b.c.Foo",
                          "a.b.c.Foo.bar method < a.b.c.Foo", "a.b.c.Foo.toString method < a.b.c.Foo",
                          "a.b.c.E type < a.b.c", "a.b.c.E.m method < a.b.c.E"));
  // The header's name is the whole dotted identifier; the header itself sits at file level.
  EXPECT_EQ(parsed.symbols[0].name, "a.b.c");
  EXPECT_EQ(parsed.symbols[0].parent_symbol, std::nullopt);
  // The name stays short while the qualified name carries the package, so the two must not be
  // swapped when symbols are built.
  EXPECT_EQ(parsed.symbols[1].name, "Foo");
}

// The compact constructor R { } takes the name of its record and becomes R.R, while the record
// component x gives no row. An annotation element such as value() counts as a method, like the
// interface method run().
TEST_F(JvmRules, JavaTypeKindsAndModules) {
  EXPECT_THAT(of("java",
                 "record R(int x) { R { } }\n"
                 "interface I { void run(); }\n"
                 "@interface Ann { String value() default \"\"; }\n"
                 "class Top {}\n"),
              ElementsAre("R type", "R.R method < R", "I type", "I.run method < I", "Ann type",
                          "Ann.value method < Ann", "Top type"));
  // A module declaration maps to a namespace named by its full dotted name. The requires and
  // exports directives inside it also hold dotted names but declare nothing.
  EXPECT_THAT(of("java", "module com.example.app { requires java.base; exports com.example; }\n"),
              ElementsAre("com.example.app namespace"));
}

// With an unnamed companion, create is parented to C itself, just as if it were written in the
// class body. Naming the companion puts a type between them, so the same function becomes
// D.Factory.create.
TEST_F(JvmRules, KotlinPackageClassesAndCompanions) {
  EXPECT_THAT(of("kotlin",
                 "package a.b\n"
                 "import x.y\n"
                 "class C {\n"
                 "  fun f() {}\n"
                 "}\n"),
              ElementsAre("a.b namespace", "a.b.C type < a.b", "a.b.C.f method < a.b.C"));
  // An unnamed companion adds neither a row nor a qualifier; a named one does both.
  EXPECT_THAT(of("kotlin",
                 "class C {\n"
                 "  companion object {\n"
                 "    fun create(): C = C()\n"
                 "  }\n"
                 "}\n"
                 "class D {\n"
                 "  companion object Factory {\n"
                 "    fun create(): D = D()\n"
                 "  }\n"
                 "}\n"),
              ElementsAre("C type", "C.create method < C", "D type", "D.Factory type < D",
                          "D.Factory.create method < D.Factory"));
}

// A property becomes a method when its value is directly a lambda, as with handler, f and local.
// The number count, the delegated lazyOne and the destructured (a, b) give no rows, even though
// the delegate call takes a lambda. The object expression in outer has no name to add, so its run
// is qualified by outer.
TEST_F(JvmRules, KotlinObjectsAliasesAndLambdaProperties) {
  EXPECT_THAT(of("kotlin",
                 "object Registry {\n"
                 "  val handler = { x: Int -> x }\n"
                 "  val count = 3\n"
                 "  val lazyOne by lazy { 1 }\n"
                 "  val (a, b) = pair\n"
                 "}\n"
                 "typealias Callback = (Int) -> Unit\n"
                 "val f = { x: Int -> x }\n"
                 "fun outer() {\n"
                 "  val local = { 0 }\n"
                 "  val o = object : Runnable { override fun run() {} }\n"
                 "}\n"),
              ElementsAre("Registry type", "Registry.handler method < Registry", "Callback type", "f method",
                          "outer method", "outer.local method < outer", "outer.run method < outer"));
}

TEST_F(JvmRules, KotlinOneLineClassBodyStillYieldsItsMembers) {
  // The grammar marks a one-line class body with a missing node: the file is
  // partial, yet the class and its function are found.
  ParsedSyntax parsed = extract_file("k.kt", "class A { fun f() = 1 }\n", "kotlin", pool_);
  // The list must match exactly, so the damage may neither drop the function nor add a stray row.
  EXPECT_THAT(outline(parsed.symbols), ElementsAre("A type", "A.f method < A"));
}

// A clause without braces covers the siblings after it, and one with braces covers its own body.
// Outer follows the closing brace of p and so has neither prefix nor parent.
TEST_F(JvmRules, ScalaPackageClauses) {
  EXPECT_THAT(of("scala",
                 "package a\n"
                 "object O {\n"
                 "  def m(): Int = 1\n"
                 "}\n"),
              ElementsAre("a namespace", "a.O type < a", "a.O.m method < a.O"));
  // Chained clauses join their names; the second is parented to the first.
  EXPECT_THAT(of("scala",
                 "package a\n"
                 "package b\n"
                 "class C\n"),
              ElementsAre("a namespace", "a.b namespace < a", "a.b.C type < a.b"));
  // A clause with a body qualifies only what is inside it.
  EXPECT_THAT(of("scala",
                 "package p {\n"
                 "  class Inner\n"
                 "}\n"
                 "class Outer\n"),
              ElementsAre("p namespace", "p.Inner type < p", "Outer type"));
}

// Abstract members count like defined ones, so abs and Elem get rows without a body or a
// right-hand side. A val holding a function literal becomes a method, but a var with the same
// value does not, nor does a tuple pattern such as (p, q). A package object is reported as a type,
// not as a namespace.
TEST_F(JvmRules, ScalaDefinitions) {
  EXPECT_THAT(of("scala",
                 "trait T {\n"
                 "  def abs(x: Int): Int\n"
                 "  type Elem\n"
                 "}\n"
                 "package object util {\n"
                 "  val inc = (x: Int) => x + 1\n"
                 "  val (p, q) = ((y: Int) => y, 2)\n"
                 "  val n = 1\n"
                 "  var v = (x: Int) => x\n"
                 "}\n"
                 "case class P(x: Int)\n"),
              ElementsAre("T type", "T.abs method < T", "T.Elem type < T", "util type",
                          "util.inc method < util", "P type"));
}

TEST_F(JvmRules, DamagedNamesYieldNothing) {
  // A declaration whose name did not parse is not turned into a symbol, while
  // its intact neighbours are.
  EXPECT_THAT(of("java", "class { void m() {} }\nclass Ok {}\n"), ::testing::Contains("Ok type"));
  // An empty name would be printed by outline as " type", with nothing before the space, so this
  // looks for exactly the row a nameless class would leave. The outcome for m inside the damaged
  // class is left open.
  EXPECT_THAT(of("java", "class { void m() {} }\nclass Ok {}\n"), ::testing::Not(::testing::Contains(" type")));
  // A lambda value is not enough to declare a method; the property must have a name too.
  EXPECT_THAT(of("kotlin", "val = { 1 }\n"), IsEmpty());
}

}  // namespace
}  // namespace vorlan::syntax
