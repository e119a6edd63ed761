/*
 * Feeds short Python, JavaScript and TypeScript sources through extraction and compares the
 * declarations found with an exact, ordered list of text rows. A row holds the qualified name, the
 * kind and the parent if there is one, so a single comparison checks naming, nesting, order and
 * the absence of anything else. The fixture gives each test its own parser pool. The last test
 * compares source spans instead, which the rows do not show.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Rules = testing::RulesTest;

// A lambda becomes a method when assigned to a single plain name, as with g and h. The attribute
// self.cb and the pair a, b are other kinds of target and give no rows. A generic alias keeps its
// parameter list in the name, hence Gen[T].
TEST_F(Rules, Python) {
  EXPECT_THAT(of("python",
                 "class A:\n"
                 "    def f(self):\n"
                 "        def inner(): pass\n"
                 "        self.cb = lambda: 1\n"
                 "    g = lambda x: x\n"
                 "@decorator(1)\n"
                 "def top(): pass\n"
                 "h = lambda: 0\n"
                 "a, b = lambda: 1, 2\n"
                 "c = d\n"
                 "type Alias = int\n"
                 "type Gen[T] = list[T]\n"  // the first child of the "type" node

                 "async def co(): pass\n"),
              ElementsAre("A type", "A.f method < A", "A.f.inner method < A.f", "A.g method < A",
                          "top method", "h method", "Alias type", "Gen[T] type", "co method"));
  // A decorated function is the same declaration as the plain one.
  ParsedSyntax plain = extract_file("f.py", "def top(): pass\n", "python", pool_);
  // Name and kind are compared, but not the spans, since a decorator widens the declaration it
  // stands on.
  ParsedSyntax decorated = extract_file("f.py", "@x\ndef top(): pass\n", "python", pool_);
  EXPECT_EQ(plain.symbols[0].qualified_name, decorated.symbols[0].qualified_name);
  EXPECT_EQ(plain.symbols[0].kind, decorated.symbols[0].kind);
}

// A named function expression gives two rows, f for the variable and f.g for the function itself,
// but a class expression gives only its own name D. The unnamed function around Hidden adds no
// level, and the unnamed default export gives no row. Names are kept as written, with the # of a
// private field and the quotes of 'q r'. Computed and numeric keys are skipped even when their
// value is a function.
TEST_F(Rules, JavaScript) {
  EXPECT_THAT(of("javascript",
                 "const a = () => 1;\n"
                 "const n = 5, {x, y} = obj;\n"
                 "const f = function g() { function inner() {} };\n"
                 "const C = class D { m() {} };\n"
                 "function* gen() {}\n"
                 "(function () { class Hidden { k() {} } })();\n"
                 "class K {\n"
                 "  field = () => 0;\n"
                 "  #priv = function () {};\n"
                 "  plain = 3;\n"
                 "  static s() {}\n"
                 "}\n"
                 "const o = {\n"
                 "  p: () => 1,\n"
                 "  'q r': function () {},\n"
                 "  [computed]: () => 2,\n"
                 "  1: () => 3,\n"
                 "  v: 4,\n"
                 "  meth() {},\n"
                 "};\n"
                 "export default function () {}\n"
                 "export const e = async () => {};\n"),
              ElementsAre("a method", "f method", "f.g method < f", "f.g.inner method < f.g",
                          "D type", "D.m method < D", "gen method", "Hidden type",
                          "Hidden.k method < Hidden", "K type", "K.field method < K",
                          "K.#priv method < K", "K.s method < K", "p method", "'q r' method",
                          "meth method", "e method"));
}

TEST_F(Rules, JavaScriptObjectPairsAreNotQualifiedByTheVariable) {
  // The object literal's variable is no declaration, so its pairs stand at file level.
  EXPECT_THAT(of("javascript", "const o = { p: () => 1 };\n"), ElementsAre("p method"));
}

TEST_F(Rules, TypeScriptAndTsxAgree) {
  const std::string src =
      "interface I { m(): void; p: number; }\n"
      "declare function sig(a: number): void;\n"
      "namespace NS { export class In { x = () => 1; y = 2; abstract_m() {} } }\n"
      "declare module 'mod' { function q(): void; }\n"
      "enum E { A }\n"
      "type T = string;\n"
      "abstract class Abs { abstract am(): void; }\n"
      "export class Plain {}\n";
  // One list serves both grammars, so a difference between typescript and tsx fails one of the
  // checks below. The quotes of 'mod' stay in its name and in the prefix of q.
  const std::vector<std::string> want = {
      "I type",           "I.m method < I",       "sig method",      "NS namespace",
      "NS.In type < NS",  "NS.In.x method < NS.In", "NS.In.abstract_m method < NS.In",
      "'mod' namespace",  "'mod'.q method < 'mod'", "E type",        "T type",
      "Abs type",         "Abs.am method < Abs",  "Plain type"};
  EXPECT_THAT(of("typescript", src), ElementsAreArray(want));
  EXPECT_THAT(of("tsx", src), ElementsAreArray(want));
}

TEST_F(Rules, ExportWidensTheDeclaration) {
  const std::string src = "export class A {}\n";
  ParsedSyntax r = extract_file("a.ts", src, "typescript", pool_);
  ASSERT_EQ(r.symbols.size(), 1u);
  // The byte range starts at the export keyword, 0 to 17, but the start column is 7, where the
  // class itself begins. Bytes are widened to the wrapper while line and column stay with the
  // declaration.
  EXPECT_EQ(r.symbols[0].declaration, (Span{0, 17, 0, 7, 0, 17}));
  // The selection covers the name alone: "export class " takes 13 bytes, so A spans 13 to 14.
  EXPECT_EQ(r.symbols[0].selection, (Span{13, 14, 0, 13, 0, 14}));
}

}  // namespace
}  // namespace vorlan::syntax
