/*
 * Exercises the machinery beneath the language rules: node helpers, the dispatch table, file
 * extraction and the tree walker. The toolkit tests call helpers directly on parsed trees, and the
 * extraction tests go through extract_file to check states, hashes, ids and spans. The walker
 * tests mostly use walk(), which puts small rules in place of a language's real ones so that
 * headers, prefixes and wrappers can be seen in isolation. Several tests count the parsers in a
 * fresh pool to show whether a parse took place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::outline;

TEST(Toolkit, IdentifierValidityAndChildren) {
  ParserPool pool;
  // The missing ")" and the unparsable head leave an ERROR and a MISSING node.
  Tree t = pool.parse("python", "def f(a, b:\n  pass\nclass (:\n  pass\n");
  std::vector<Node> errors, missing;
  std::vector<Node> todo{t.root()};
  // The stack takes the last child first, so errors are collected in that order and not in source
  // order. The checks below hold for any error node, so they do not depend on which one comes
  // first.
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (n.is_error()) errors.push_back(n);
    if (n.is_missing()) missing.push_back(n);
    for (const Node& c : n.children()) todo.push_back(c);
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_FALSE(detail::is_valid_identifier(errors[0]));
  // A default-built node stands for "no such child". Helpers must accept it and answer no, since a
  // lookup by type can return one.
  EXPECT_FALSE(detail::is_valid_identifier(Node()));
  EXPECT_FALSE(detail::candidate(Node(), detail::TYPE).has_value());
  for (const Node& m : missing) {
    EXPECT_FALSE(detail::is_valid_identifier(m));
    EXPECT_FALSE(detail::candidate(m, detail::METHOD).has_value());
  }

  Tree u = pool.parse("python", "def f(a, b=1, *c): pass\n");
  const Node fn = u.root().named_children()[0];
  // The first match wins even when later children match too.
  EXPECT_EQ(detail::child_of_type(fn, {"identifier", "parameters"}).type(), "identifier");
  // The search covers unnamed tokens such as the colon too, not just named nodes.
  EXPECT_EQ(detail::child_of_type(fn, {":"}).type(), ":");
  EXPECT_TRUE(detail::child_of_type(fn, {"class"}).is_null());
  EXPECT_TRUE(detail::is_valid_identifier(fn.child_by_field("name")));
  EXPECT_TRUE(detail::field_children(fn, "nonexistent").empty());
  EXPECT_EQ(detail::field_children(fn, "name").size(), 1u);
  // A field that occurs more than once: every child under it, in order.
  Tree c = pool.parse("c", "int a, b, c;");
  const Node decl = c.root().named_children()[0];
  std::vector<std::string> names;
  // The text is cut out of the source by the node's position, so it must be the same string the
  // tree was parsed from.
  for (const Node& n : detail::field_children(decl, "declarator")) names.push_back(detail::text("int a, b, c;", n));
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));

  // An absent field gives no outcome at all, not an outcome with an empty candidate list, so a
  // rule can return the result directly.
  EXPECT_FALSE(detail::simple(fn, "nonexistent", detail::METHOD).has_value());
  auto o = detail::simple(fn, "name", detail::METHOD);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->candidates.size(), 1u);
  EXPECT_FALSE(o->is_header);
  EXPECT_EQ(o->candidates[0].kind, DescriptorKind::METHOD);
}

TEST(Toolkit, UnwrapAndDispatch) {
  ParserPool pool;
  Tree py = pool.parse("python", "@d\ndef f(): pass\ndef g(): pass\n");
  const auto top = py.root().named_children();
  EXPECT_EQ(detail::unwrap("python", top[0]).type(), "function_definition");
  // A plain function is no wrapper, and the answer is a null node, not the node itself. Callers
  // can thus tell wrapped from unwrapped declarations.
  EXPECT_TRUE(detail::unwrap("python", top[1]).is_null());
  // Wrapping depends on the language passed in: the same decorated node counts as a wrapper for
  // python but not for javascript.
  EXPECT_TRUE(detail::unwrap("javascript", top[0]).is_null());

  Tree ts = pool.parse("typescript", "export class A {}\nexport { A as B };\n");
  const auto exports = ts.root().named_children();
  EXPECT_EQ(detail::unwrap("typescript", exports[0]).type(), "class_declaration");
  // An export clause that lists names has no declaration inside, so there is nothing to unwrap.
  EXPECT_TRUE(detail::unwrap("typescript", exports[1]).is_null());

  Tree cpp = pool.parse("cpp", "template <class T> struct S {};\ntemplate <class T> template <class U> void f();\n");
  const auto templates = cpp.root().named_children();
  EXPECT_EQ(detail::unwrap("cpp", templates[0]).type(), "struct_specifier");
  // A template of a template has no direct declaration child: not unwrapped.
  EXPECT_TRUE(detail::unwrap("cpp", templates[1]).is_null());
  EXPECT_TRUE(detail::unwrap("c", templates[0]).is_null());

  EXPECT_EQ(detail::DISPATCH.size(), 17u);
  // Both tables are compared position by position, so a language must sit at the same index in
  // each and must have a rule.
  for (std::size_t i = 0; i < FACTORIES.size(); ++i) {
    EXPECT_EQ(detail::DISPATCH[i].language, FACTORIES[i].language);
    EXPECT_NE(detail::DISPATCH[i].rule, nullptr);
  }
  EXPECT_EQ(detail::rule_for("tsx"), detail::rule_for("typescript"));
  // An unknown language yields a null rule here instead of an exception.
  EXPECT_EQ(detail::rule_for("nope"), nullptr);
}

TEST(Extract, DecoratedClassKeepsItsRowsButWidensItsBytes) {
  ParserPool pool;
  const std::string src = "@dec\nclass A:\n    def f(self): pass\n";
  ParsedSyntax r = extract_file("m.py", src, "python", pool);
  EXPECT_EQ(r.state, syntax::FileState::PARSED);
  EXPECT_FALSE(r.reason);
  EXPECT_EQ(r.file_hash, sha256_hex(src));
  EXPECT_EQ(r.parser_identity, grammar_identity("python"));
  ASSERT_EQ(r.symbols.size(), 2u);
  const SyntaxSymbol& a = r.symbols[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.qualified_name, "A");
  EXPECT_FALSE(a.parent_symbol);
  EXPECT_EQ(a.declaration, (Span{0, static_cast<int64_t>(src.size()) - 1, 1, 0, 2, 21}));
  EXPECT_EQ(a.selection, (Span{11, 12, 1, 6, 1, 7}));
  // The id is built from path, file hash, name span and kind. Because the file hash is part of it,
  // an edit outside a symbol changes its id as well.
  EXPECT_EQ(a.symbol, syntax_id("m.py", r.file_hash, a.selection, DescriptorKind::TYPE));
  const SyntaxSymbol& f = r.symbols[1];
  EXPECT_EQ(f.qualified_name, "A.f");
  EXPECT_EQ(f.kind, DescriptorKind::METHOD);
  EXPECT_EQ(f.parent_symbol, a.symbol);
  // Widening applies to the decorated class, not to its members. The method starts at 18, after 5
  // bytes for the decorator line, 9 for the class line and 4 of indentation.
  EXPECT_EQ(f.declaration, (Span{18, 35, 2, 4, 2, 21}));

  // Same bytes, same ids; one changed byte anywhere changes every id.
  ParsedSyntax again = extract_file("m.py", src, "python", pool);
  EXPECT_EQ(again.symbols, r.symbols);
  ParsedSyntax changed = extract_file("m.py", src + " ", "python", pool);
  ASSERT_EQ(changed.symbols.size(), 2u);
  EXPECT_NE(changed.symbols[0].symbol, a.symbol);
  EXPECT_NE(changed.symbols[1].symbol, f.symbol);
}

TEST(Extract, InvalidUtf8Fails) {
  ParserPool pool;
  const std::string src = "def f(): pass\n#\xff\n";
  // A ready tree is passed in, yet the result is a failure with an empty tree, so the encoding
  // check comes before the tree is used. The first line takes 14 bytes and # is byte 14, which
  // puts the bad byte at 15.
  ParsedSyntax r = extract_file("m.py", src, "python", pool, pool.parse("python", src));
  EXPECT_EQ(r.state, syntax::FileState::FAILED);
  EXPECT_EQ(r.reason, "'utf-8' codec can't decode byte 0xff in position 15: invalid start byte");
  EXPECT_THAT(r.symbols, IsEmpty());
  EXPECT_TRUE(r.tree.empty());
  // The hash and the grammar identity are filled in even on failure.
  EXPECT_EQ(r.file_hash, sha256_hex(src));
  EXPECT_EQ(r.parser_identity, grammar_identity("python"));
  EXPECT_EQ(pool.parser_count(), 1u);  // only the test's own parse
  ParserPool unused;
  extract_file("m.py", src, "python", unused);
  // Without a given tree the check still comes first, and no parser is created.
  EXPECT_EQ(unused.parser_count(), 0u);
}

TEST(Extract, StatesAndGivenTree) {
  ParserPool pool;
  ParsedSyntax empty = extract_file("e.py", "", "python", pool);
  // An empty file is a valid one: parsed, with no symbols.
  EXPECT_EQ(empty.state, syntax::FileState::PARSED);
  EXPECT_THAT(empty.symbols, IsEmpty());

  // Declarations before and after the damage survive.
  const std::string broken = "def a(): pass\nfoo(]\nclass B:\n  def c(self): pass\n";
  ParsedSyntax partial = extract_file("p.py", broken, "python", pool);
  EXPECT_EQ(partial.state, syntax::FileState::PARTIAL);
  EXPECT_EQ(partial.reason, "grammar produced error or missing nodes");
  EXPECT_THAT(outline(partial.symbols), ElementsAre("a method", "B type", "B.c method < B"));

  // A given tree is used as it is (here: parsed from other bytes, to show it).
  ParserPool other;
  Tree given = other.parse("python", "def zz(): pass\n");
  ParsedSyntax r = extract_file("g.py", "def zz(): pass\n", "python", pool, given);
  EXPECT_TRUE(r.tree == given);
  EXPECT_THAT(outline(r.symbols), ElementsAre("zz method"));
  ParserPool untouched;
  extract_file("g.py", "def zz(): pass\n", "python", untouched, given);
  EXPECT_EQ(untouched.parser_count(), 0u);  // the pool is not asked to parse

  // An unknown language is an error of the caller and throws, whereas bad file content is reported
  // through the state.
  EXPECT_THROW(extract_file("x", "x", "pyhton", pool), InvalidArgumentError);
}

// Rules for the walker's own mechanics, over Python trees.
std::optional<detail::RuleOutcome> header_rule(const Node& node, std::string_view) {
  // An expression statement naming an identifier acts as a package header;
  // a class declares a type; "with" adds a qualifier extension.
  if (node.type() == "expression_statement" && node.named_child_count() == 1 &&
      node.named_children()[0].type() == "identifier") {
    // Marking the outcome as a header makes the name apply to later siblings instead of to
    // children.
    return detail::header_outcome(detail::candidate(node.named_children()[0], detail::NAMESPACE));
  }
  if (node.type() == "class_definition") return detail::simple(node, "name", detail::TYPE);
  if (node.type() == "function_definition") {
    auto o = detail::simple(node, "name", detail::METHOD);
    // The prefix becomes part of the qualified name without creating a symbol, so f reads Recv.f.
    if (o) o->candidates[0].qualifier_prefix = "Recv.";
    return o;
  }
  if (node.type() == "with_statement") return detail::extension_outcome("Ext.");
  // This field does not exist, so the result is empty and the decorator is treated like a node
  // without a rule.
  if (node.type() == "decorator") return detail::simple(node, "nonexistent", detail::TERM);
  return std::nullopt;
}

// Path and hash are fixed, so ids from this helper differ only by name span and kind. The rule may
// be null.
std::vector<SyntaxSymbol> walk(std::string_view language, const std::string& src,
                               detail::Rule rule = header_rule) {
  // The pool is shared by all calls and lives until the program ends.
  static ParserPool pool;
  Tree t = pool.parse(language, src);
  return detail::walk_declarations_with(rule, language, t.root(), src, "f", "h");
}

TEST(Walker, HeadersQualifyFollowingSiblings) {
  // Class A comes before the first header and stays unqualified. The second header is itself under
  // the first, so sub becomes pkg.sub with pkg as parent, and C follows the newer one. The
  // statement x = 1 is no header because its child is an assignment.
  const auto s = walk("python", "class A: pass\npkg\nclass B: pass\nsub\nclass C:\n  x = 1\n");
  EXPECT_THAT(outline(s), ElementsAre("A type", "pkg namespace", "pkg.B type < pkg",
                                      "pkg.sub namespace < pkg", "pkg.sub.C type < pkg.sub"));
}

TEST(Walker, PrefixesAndExtensions) {
  const auto s = walk("python",
                      "def f():\n  class In: pass\n"
                      "with x:\n  class A: pass\n  def g(): pass\n");
  // In inherits the full name Recv.f and has f as parent. Inside the extension its prefix comes
  // first and the rule's own prefix second, giving Ext.Recv.g, and neither prefix counts as a
  // parent.
  EXPECT_THAT(outline(s), ElementsAre("Recv.f method", "Recv.f.In type < Recv.f", "Ext.A type",
                                      "Ext.Recv.g method"));
}

TEST(Walker, WrapperExtensionWidensEverySymbolOfThePassThroughFrame) {
  // The decorator makes the wrapper; its wrapped "with"... is not a
  // declaration, so we use a decorated class whose rule gives nothing.
  auto no_class_rule = [](const Node& node, std::string_view) -> std::optional<detail::RuleOutcome> {
    if (node.type() == "function_definition") return detail::simple(node, "name", detail::METHOD);
    return std::nullopt;
  };
  const std::string src = "@d\nclass K:\n  def a(self): pass\n  def b(self): pass\n";
  const auto s = walk("python", src, no_class_rule);
  ASSERT_EQ(s.size(), 2u);
  for (const SyntaxSymbol& sym : s) {
    EXPECT_EQ(sym.declaration.start_byte, 0) << sym.name;  // widened to the decorator
    // The lines are not widened: each method still starts on its own line.
    EXPECT_EQ(sym.declaration.start_line, sym.selection.start_line) << sym.name;
  }
  // The end is widened too, so the first method covers the bytes of the whole decorated class,
  // including the second method.
  EXPECT_EQ(s[0].declaration.end_byte, static_cast<int64_t>(src.size()) - 1);
}

TEST(Walker, WrapperWithoutDeclarationIsAnOrdinaryNode) {
  auto rule = [](const Node& node, std::string_view) -> std::optional<detail::RuleOutcome> {
    if (node.type() == "export_statement") return detail::extension_outcome("Exp.");
    if (node.type() == "function_declaration") return detail::simple(node, "name", detail::METHOD);
    // The whole arrow function serves as its own name, which is why its source text appears in the
    // row.
    if (node.type() == "arrow_function") return detail::outcome(detail::candidate(node, detail::TERM));
    return std::nullopt;
  };
  const auto s = walk("javascript", "export default () => 1;\nexport function f() {}\n", rule);
  // The default export wraps no declaration, so the rule sees the export statement itself and adds
  // Exp. The second export is unwrapped to its function, so the export rule does not apply and f
  // has no prefix.
  EXPECT_THAT(outline(s), ElementsAre("Exp.() => 1 term", "f method"));
  // The first line takes 24 bytes, so f starts at its export keyword.
  EXPECT_EQ(s[1].declaration.start_byte, 24);
}

TEST(Walker, NoRuleVisitsEverythingAndYieldsNothing) {
  int visits = 0;
  // A rule is a plain function pointer, so the lambda cannot capture visits. A static pointer can
  // be used without capture and leads it to the local count.
  static int* counter = nullptr;
  counter = &visits;
  auto counting = [](const Node&, std::string_view) -> std::optional<detail::RuleOutcome> {
    ++*counter;
    return std::nullopt;
  };
  const std::string src = "a = [1, 2]\n";
  EXPECT_THAT(walk("python", src, counting), IsEmpty());
  // module, expression_statement, assignment, identifier, =, list, [, 1, ",", 2, ]
  EXPECT_EQ(visits, 11);
  // A null rule is accepted and gives no symbols.
  EXPECT_THAT(walk("python", src, nullptr), IsEmpty());
  ParserPool pool;
  // A lone x need not be a valid source in these languages, but extraction must return a result
  // and not throw.
  for (const char* lang : {"go", "sql", "bash"}) {
    EXPECT_NO_THROW(extract_file("f", "x", lang, pool)) << lang;
  }
}

}  // namespace
}  // namespace vorlan::syntax
