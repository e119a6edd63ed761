// Declarations of Swift, Go, Ruby, Rust, Bash and SQL sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds a shortcut for sources that declare a single symbol, for tests that look at its separate
// fields instead of its outline row.
class MiscRules : public testing::RulesTest {
 protected:
  // The returned reference points into parsed_, so it holds until the next call to this method or
  // the end of the test. Calls to of() do not touch parsed_ and leave it valid.
  const SyntaxSymbol& only(std::string_view language, std::string_view source) {
    parsed_ = extract_file("f", source, language, pool_);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // reference. With no symbols, at(0) throws and ends the test rather than reading past the end.
    EXPECT_EQ(parsed_.symbols.size(), 1u);
    return parsed_.symbols.at(0);
  }
  ParsedSyntax parsed_;
};

// Initialisers, subscripts, enum cases and the operator declaration give no rows, while an
// operator function is a method named by its sign, hence C.+. The stored property handler counts
// because its value is a closure; n holds a number and typed has no value. Protocol requirements
// count without a body.
TEST_F(MiscRules, SwiftTypesProtocolsAndClosureProperties) {
  EXPECT_THAT(of("swift",
                 "struct S { func f() {} }\n"
                 "enum E { case a; func g() {} }\n"
                 "actor A {}\n"
                 "class C {\n"
                 "  init() {}\n"
                 "  subscript(i: Int) -> Int { i }\n"
                 "  static func + (l: C, r: C) -> C { l }\n"
                 "  let handler = { (x: Int) in x }\n"
                 "  var n = 3\n"
                 "  var typed: Int\n"
                 "}\n"
                 "protocol P {\n"
                 "  associatedtype Item\n"
                 "  func req()\n"
                 "}\n"
                 "typealias Id = String\n"
                 "infix operator +++\n"),
              ElementsAre("S type", "S.f method < S", "E type", "E.g method < E", "A type", "C type",
                          "C.+ method < C", "C.handler method < C", "P type", "P.Item type < P",
                          "P.req method < P", "Id type"));
}

// An extension lends its name as a prefix but is never a parent. Host.Nested therefore has no
// parent, although Host is declared in the same source, while m inside Nested is parented to
// Nested as usual.
TEST_F(MiscRules, SwiftExtensionsQualifyWithoutARow) {
  // Only the first name of a dotted or generic extended type is used.
  EXPECT_THAT(of("swift",
                 "extension Outer.Inner { func f() {} }\n"
                 "extension Array where Element: Equatable { func g() {} }\n"
                 "extension Dictionary<String, Int> { func h() {} }\n"
                 "struct Host { func k() {} }\n"
                 "extension Host { struct Nested { func m() {} } }\n"),
              ElementsAre("Outer.f method", "Array.g method", "Dictionary.h method", "Host type",
                          "Host.k method < Host", "Host.Nested type", "Host.Nested.m method < Host.Nested"));
}

// Each entry of a grouped type declaration gets its own row, struct and alias alike. A variable
// becomes a method when a single name is bound to a function literal, with var or with := alike.
// So h, which holds a reference to an existing function, and the pairs p, q and a, b give nothing.
// The function main inside package main reads main.main, and its closure main.main.local.
TEST_F(MiscRules, GoPackageTypesAndFunctionValues) {
  EXPECT_THAT(of("go",
                 "package main\n"
                 "import \"fmt\"\n"
                 "type (\n"
                 "  A struct{ x int }\n"
                 "  B = int\n"
                 ")\n"
                 "type I interface {\n"
                 "  Get() int\n"
                 "  Set(v int)\n"
                 "}\n"
                 "const c = 1\n"
                 "var g = func() {}\n"
                 "var h = fmt.Sprint\n"
                 "var p, q = func() {}, func() {}\n"
                 "func main() {\n"
                 "  local := func() {}\n"
                 "  a, b := func() {}, 1\n"
                 "}\n"),
              ElementsAre("main namespace", "main.A type < main", "main.B type < main", "main.I type < main",
                          "main.I.Get method < main.I", "main.I.Set method < main.I", "main.g method < main",
                          "main.main method < main", "main.main.local method < main.main"));
}

// Pointer, value and unnamed receivers all give the prefix Server, and the parent is still the
// package. A generic receiver such as *List[T] or a parenthesised one such as (Pair) adds no
// prefix, so Push and Swap stand directly under srv.
TEST_F(MiscRules, GoReceiverTypeJoinsTheMethodName) {
  // The receiver qualifies the method without a row or parent of its own.
  EXPECT_THAT(of("go",
                 "package srv\n"
                 "func (s *Server) Start() {}\n"
                 "func (s Server) Stop() {}\n"
                 "func (Server) Anon() {}\n"
                 "func (l *List[T]) Push(v T) {}\n"
                 "func (p (Pair)) Swap() {}\n"),
              ElementsAre("srv namespace", "srv.Server.Start method < srv", "srv.Server.Stop method < srv",
                          "srv.Server.Anon method < srv", "srv.Push method < srv", "srv.Swap method < srv"));
}

// Methods written as def self.build and those inside class << self are both placed directly under
// K, because the singleton block adds no level. The alias keyword declares fresh, but alias_method
// is an ordinary call and gives nothing. A lambda counts when assigned to a plain local name, not
// to a constant or an instance variable.
TEST_F(MiscRules, RubyScopesAndSingletonMethods) {
  EXPECT_THAT(of("ruby",
                 "module M\n"
                 "  class C < Base\n"
                 "    def m; end\n"
                 "  end\n"
                 "end\n"
                 "class K\n"
                 "  def self.build; end\n"
                 "  class << self\n"
                 "    def helper; end\n"
                 "  end\n"
                 "  alias_method :x, :y\n"
                 "  alias fresh old\n"
                 "end\n"
                 "handler = ->(x) { x }\n"
                 "CONST = lambda { 1 }\n"
                 "@ivar = -> { 2 }\n"
                 "n = 3\n"),
              ElementsAre("M type", "M.C type < M", "M.C.m method < M.C", "K type", "K.build method < K",
                          "K.helper method < K", "K.fresh method < K", "handler method"));
  // A scoped class name keeps its scope, verbatim, only in its qualification.
  const SyntaxSymbol& c = only("ruby", "class A::B::C\nend\n");
  // The name is the last part alone. The scope text A::B keeps its own separator and is then
  // joined to C with a dot, which gives the mixed form A::B.C.
  EXPECT_EQ(c.name, "C");
  EXPECT_EQ(c.qualified_name, "A::B.C");
  // Members inherit the mixed form as their prefix. A leading :: has no scope text in front of it,
  // so Top gets no prefix at all.
  EXPECT_THAT(of("ruby", "class A::B::C\n  def m; end\nend\nclass ::Top; end\n"),
              ElementsAre("A::B.C type", "A::B.C.m method < A::B.C", "Top type"));
  // A scope whose name is missing after a syntax error declares nothing.
  EXPECT_THAT(of("ruby", "class ::\nend\n"), IsEmpty());
}

// An impl block qualifies its functions with the implementing type, not the trait, so the Display
// impl yields Point.fmt. The type is taken as written, including lifetimes and type arguments, as
// in Wrapper<'a, T>.get. Like a Swift extension it gives no row and no parent. A module without a
// body still counts, and a closure counts when bound to one plain name, so add appears but x and y
// do not.
TEST_F(MiscRules, RustItemsImplsAndClosures) {
  EXPECT_THAT(of("rust",
                 "struct Point { x: i32 }\n"
                 "enum E { A, B }\n"
                 "union U { a: u32 }\n"
                 "type Alias = u8;\n"
                 "trait Shape {\n"
                 "  type Out;\n"
                 "  fn area(&self) -> f64;\n"
                 "}\n"
                 "impl Point { fn new() -> Self { Point { x: 0 } } }\n"
                 "impl std::fmt::Display for Point { fn fmt(&self) {} }\n"
                 "impl<'a, T: Clone> Wrapper<'a, T> { fn get(&self) {} }\n"
                 "mod inner { fn hidden() {} }\n"
                 "mod decl;\n"
                 "const C: u8 = 1;\n"
                 "macro_rules! m { () => {} }\n"
                 "fn main() {\n"
                 "  let add = |a: i32| a + 1;\n"
                 "  let (x, y) = (|| 1, 2);\n"
                 "  let v = 5;\n"
                 "}\n"),
              ElementsAre("Point type", "E type", "U type", "Alias type", "Shape type", "Shape.Out type < Shape",
                          "Shape.area method < Shape", "Point.new method", "Point.fmt method",
                          "Wrapper<'a, T>.get method", "inner namespace", "inner.hidden method < inner",
                          "decl namespace", "main method", "main.add method < main"));
}

// Both ways of writing a function give the same kind of row, and a function defined inside another
// is qualified by it. Assignments and commands declare nothing.
TEST_F(MiscRules, BashFunctions) {
  EXPECT_THAT(of("bash",
                 "function one { :; }\n"
                 "two() {\n"
                 "  nested() { echo; }\n"
                 "}\n"
                 "x=1\n"
                 "echo hi\n"),
              ElementsAre("one method", "two method", "two.nested method < two"));
}

// Tables, schemas, views, functions and types are all reported as types, so even add is no method.
// A name with a schema keeps its last part: app.orders becomes orders, without the schema as
// prefix or parent. Indexes and triggers give no rows.
TEST_F(MiscRules, SqlCreateStatements) {
  EXPECT_THAT(of("sql",
                 "CREATE TABLE users (id int);\n"
                 "CREATE SCHEMA app;\n"
                 "CREATE TABLE app.orders (id int);\n"
                 "CREATE VIEW v AS SELECT 1;\n"
                 "CREATE MATERIALIZED VIEW mv AS SELECT 1;\n"
                 "CREATE FUNCTION add(a int) RETURNS int AS $$ SELECT a $$ LANGUAGE sql;\n"
                 "CREATE TYPE mood AS ENUM ('sad', 'ok');\n"
                 "CREATE INDEX idx ON users (id);\n"
                 "CREATE TRIGGER trg AFTER INSERT ON users FOR EACH ROW EXECUTE FUNCTION add();\n"),
              ElementsAre("users type", "app type", "orders type", "v type", "mv type", "add type", "mood type"));
}

// A nameless statement turned into a symbol would print as " type", so the exact match on ok shows
// that both damaged statements were dropped and that the intact one after them was still read.
TEST_F(MiscRules, SqlNameLostToASyntaxErrorDeclaresNothing) {
  // The grammar keeps an empty identifier around the missing name token.
  EXPECT_THAT(of("sql", "CREATE TABLE (a int);\nCREATE SCHEMA ;\nCREATE TABLE ok (a int);\n"),
              ElementsAre("ok type"));
}

}  // namespace
}  // namespace vorlan::syntax
