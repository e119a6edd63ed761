// chunk_file and the syntax helpers over real grammars.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/support.hpp"
#include "vorlan/chunker/chunker.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/chunker/internal.hpp"

namespace vorlan::chunker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using syntax::Node;
using syntax::ParserPool;

// "start-end symbol [^parent]" of each chunk.
std::vector<std::string> outline(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) {
    std::string line = std::to_string(c.start_line) + "-" + std::to_string(c.end_line) + " " +
                       c.symbol_name.value_or("-");
    if (c.parent_name) line += " ^" + *c.parent_name;
    out.push_back(line);
  }
  return out;
}

// The code of a headed chunk.
std::string code_of(const Chunk& c) { return c.content.substr(c.content.find("\n\n") + 2); }

// A Python method body that pushes a definition over the budget.
std::string filler(int lines, const std::string& indent) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += indent + "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
  return s;
}

class ChunkFile : public ::testing::Test {
 protected:
  std::vector<Chunk> chunk(std::string_view language, std::string_view source, std::string_view path = "m.py") {
    return chunk_file(path, source, "fh", language, {.pool = &pool_});
  }
  ParserPool pool_;
};

TEST_F(ChunkFile, FilesWithoutTopLevelDefinitionsAreWindowedWhole) {
  // A language without definition types is never parsed, whatever is given.
  ParserPool unused;
  const syntax::Tree tree = pool_.parse("python", "def f(): pass\n");
  const std::vector<Chunk> go = chunk_file("a.go", "package a\n\nfunc F() {}\n", "fh", "go", {.tree = tree, .pool = &unused});
  EXPECT_THAT(outline(go), ElementsAre("1-3 -"));
  EXPECT_EQ(go[0].content, "# file: a.go\n\npackage a\n\nfunc F() {}");
  EXPECT_EQ(unused.parser_count(), 0u);

  EXPECT_TRUE(chunk("python", "").empty());
  // Module-level statements alone: windows, and not merged.
  std::string statements = "import os\n";
  for (int i = 0; i < 80; ++i) statements += "CONSTANT_NUMBER_" + std::to_string(i) + " = os.environ.get('X')\n";
  const std::vector<Chunk> windows = chunk("python", statements);
  EXPECT_GT(windows.size(), 1u);
  EXPECT_EQ(windows[0].start_line, 1);
  EXPECT_EQ(windows.back().end_line, 81);
  EXPECT_LT(windows[1].start_line, windows[0].end_line);  // overlapping, so never merged

  // Definitions wrapped in another construct are not top-level.
  const std::string exported = "export function f() { return 1; }\nexport class C { m() {} }\n";
  EXPECT_THAT(outline(chunk("typescript", exported, "a.ts")), ElementsAre("1-2 -"));
  EXPECT_THAT(outline(chunk("tsx", exported, "a.tsx")), ElementsAre("1-2 -"));
  EXPECT_THAT(outline(chunk("java", "enum Color { RED, GREEN }\n", "C.java")), ElementsAre("1-1 -"));
}

TEST_F(ChunkFile, OneChunkPerDefinitionAndNothingOutsideThem) {
  const std::string source =
      "import os\n"
      "X = 1\n"
      "\n"
      "@decorate\n"
      "@other(1)\n"
      "def f(a):\n"
      "    return a\n"
      "\n"
      "Y = 2\n"
      "class C:\n"
      "    pass\n";
  const std::vector<Chunk> chunks = chunk("python", source);
  // Both are small, so they merge into one; the statements between them are
  // in neither's code.
  ASSERT_THAT(outline(chunks), ElementsAre("4-11 f"));
  EXPECT_EQ(chunks[0].content,
            "# file: m.py\n\n@decorate\n@other(1)\ndef f(a):\n    return a\n\nclass C:\n    pass");
  EXPECT_EQ(chunks[0].file_hash, "fh");
  EXPECT_EQ(chunks[0].language, "python");

  // A top-level interface is a class but no definition of typescript.
  const std::string ts = "interface I { a: number }\nfunction g() { return 1; }\n";
  const std::vector<Chunk> ts_chunks = chunk("typescript", ts, "a.ts");
  ASSERT_THAT(outline(ts_chunks), ElementsAre("2-2 g"));
  EXPECT_THAT(ts_chunks[0].content, Not(HasSubstr("interface")));
}

TEST_F(ChunkFile, BudgetOfExactly480StaysWhole) {
  const std::string head = "def f():\n    s = '";
  const std::string at_budget = head + std::string(1920 - head.size() - 1, 'a') + "'";
  ASSERT_EQ(tokens(at_budget), 480);
  EXPECT_THAT(outline(chunk("python", at_budget + "\n")), ElementsAre("1-2 f"));

  const std::string over = head + std::string(1924 - head.size() - 1, 'a') + "'";
  ASSERT_EQ(tokens(over), 481);
  // Windowed over its own text (the def line and the long line apart), and the
  // two windows merged again, with the blank line that merging puts between.
  const std::vector<Chunk> windowed = chunk("python", "\n\n" + over + "\n");
  ASSERT_THAT(outline(windowed), ElementsAre("3-4 f"));
  EXPECT_EQ(code_of(windowed[0]), "def f():\n\n" + over.substr(9));
}

TEST_F(ChunkFile, OversizedFunctionWindowsCarryItsName) {
  const std::string source = "X = 1\n\n\ndef big():\n" + filler(150, "    ");
  const std::vector<Chunk> chunks = chunk("python", source);
  ASSERT_GT(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].start_line, 4);
  EXPECT_EQ(chunks.back().end_line, 154);
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.symbol_name, "big");
    EXPECT_EQ(c.parent_name, std::nullopt);
    EXPECT_LE(tokens(code_of(c)), 480);
  }
}

TEST_F(ChunkFile, OversizedDefinitionWindowsStartAtItsRow) {
  const std::string source = std::string(41, '\n') + "def f():\n    pass\n";
  const syntax::Tree tree = pool_.parse("python", source);
  const Node def = tree.root().children()[0];
  ASSERT_EQ(def.start_point().row, 41u);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "x\n";
  const std::vector<Chunk> windows = detail::split_oversized_def(def, source, text, "m.py", "python", "fh");
  ASSERT_GT(windows.size(), 1u);
  EXPECT_EQ(windows.front().start_line, 42);
  EXPECT_EQ(windows.back().end_line, 42 + 2999);
  for (const Chunk& c : windows) {
    EXPECT_EQ(c.symbol_name, "f");
    EXPECT_EQ(c.parent_name, std::nullopt);
  }
}

TEST_F(ChunkFile, OversizedDecoratedClassIsSplitWithoutItsDecorators) {
  const std::string source = "@dataclass\n"
                             "class Big:\n"
                             "    \"\"\"Docstring.\"\"\"\n"
                             "    LIMIT = 3\n"
                             "    def first(self):\n" +
                             filler(40, "        ") +
                             "    def second(self):\n" + filler(40, "        ");
  const std::vector<Chunk> chunks = chunk("python", source);
  ASSERT_THAT(outline(chunks), ElementsAre("5-45 first ^Big", "46-86 second ^Big"));
  EXPECT_THAT(chunks[0].content, ::testing::StartsWith("# file: m.py\n# in class: Big\n\ndef first(self):"));
  for (const Chunk& c : chunks) {
    EXPECT_THAT(c.content, Not(HasSubstr("@dataclass")));
    EXPECT_THAT(c.content, Not(HasSubstr("LIMIT")));
  }

  // Within the budget a class is one chunk, named, without a parent.
  EXPECT_THAT(outline(chunk("python", "class Small:\n    def m(self):\n        pass\n")),
              ElementsAre("1-3 Small"));
}

TEST_F(ChunkFile, TreeGivenIsUsedInsteadOfParsing) {
  const std::string source = "def f():\n    return 1\n\nclass C:\n    x = 2\n";
  const syntax::Tree tree = pool_.parse("python", source);
  ParserPool fresh;
  const std::vector<Chunk> from_tree = chunk_file("m.py", source, "fh", "python", {.tree = tree, .pool = &fresh});
  EXPECT_EQ(fresh.parser_count(), 0u);
  EXPECT_EQ(from_tree, chunk("python", source));
  // Without tree and pool, a pool lives for the call only.
  EXPECT_EQ(chunk_file("m.py", source, "fh", "python"), from_tree);
}

TEST_F(ChunkFile, SyntaxErrorsKeepTheDefinitionsTheParserStillPlacesAtTheTop) {
  const std::string source = "def good():\n    return 1\n\ndef broken(:\n    pass\n";
  const std::vector<Chunk> chunks = chunk("python", source);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].symbol_name, "good");
  EXPECT_EQ(chunks[0].start_line, 1);
}

TEST_F(ChunkFile, FailuresPassOut) {
  // A missing grammar is never turned into windows.
  vorlan::TempDir empty("chunker-no-grammars-");
  ParserPool broken(empty.path());
  EXPECT_THROW(chunk_file("m.py", "def f(): pass\n", "fh", "python", {.pool = &broken}), syntax::SyntaxDependencyError);
  EXPECT_THAT(outline(chunk_file("a.rb", "def f; end\n", "fh", "ruby", {.pool = &broken})), ElementsAre("1-1 -"));
  // The text must be decoded already.
  EXPECT_THROW(chunk("python", "def f(): return '\xff'\n"), UnicodeDecodeError);
  // A tree from other bytes than the text's: the slice is not valid UTF-8.
  const std::string bytes = "def f():\n    return '\xff'\n";
  const syntax::Tree raw = pool_.parse("python", bytes);
  const std::string decoded = decode_utf8_replace(bytes);
  EXPECT_THROW(chunk_file("m.py", decoded, "fh", "python", {.tree = raw}), UnicodeDecodeError);
}

TEST_F(ChunkFile, SwiftKotlinAndJavaDefinitions) {
  EXPECT_THAT(outline(chunk("kotlin", "fun top() = 1\n\nclass K {\n    fun m() = 2\n}\n", "a.kt")),
              ElementsAre("1-5 top"));
  const std::string swift = "protocol P {\n" + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "    func requirement" + std::to_string(i) + "(value: Int) -> String\n";
    return s;
  }() + "}\n";
  // Protocol requirements are not collected: windows named and parented by P.
  const std::vector<Chunk> swift_chunks = chunk("swift", swift, "a.swift");
  ASSERT_GT(swift_chunks.size(), 1u);
  for (const Chunk& c : swift_chunks) {
    EXPECT_EQ(c.symbol_name, "P");
    EXPECT_EQ(c.parent_name, "P");
  }
}

// ---------------------------------------------------------------------------
// The class split, called directly (before merging).

class SplitClass : public ::testing::Test {
 protected:
  std::vector<Chunk> split(std::string_view language, const std::string& source) {
    source_ = source;
    tree_ = pool_.parse(language, source_);
    for (const Node& child : tree_.root().children()) {
      Node node = child;
      if (node.type() == "decorated_definition") node = node.children().back();
      if (class_node_types().count(node.type())) return detail::split_class(node, source_, "a", language, "fh");
    }
    ADD_FAILURE() << "no class";
    return {};
  }
  ParserPool pool_;
  std::string source_;
  syntax::Tree tree_;
};

TEST_F(SplitClass, MethodsAtAnyDepthInWalkOrder) {
  const std::string source =
      "class Outer:\n"                // 1
      "    \"\"\"Doc.\"\"\"\n"         // 2
      "    A = 1\n"                   // 3
      "    def plain(self):\n"        // 4
      "        def inner():\n"        // 5
      "            pass\n"            // 6
      "        return inner\n"        // 7
      "    @property\n"               // 8
      "    def prop(self):\n"         // 9
      "        return 1\n"            // 10
      "    class Nested:\n"           // 11
      "        def n1(self): pass\n"  // 12
      "        def n2(self): pass\n";  // 13
  EXPECT_THAT(outline(split("python", source)),
              ElementsAre("4-7 plain ^Outer", "5-6 inner ^Outer", "8-10 prop ^Outer", "9-10 prop ^Outer",
                          "12-12 n1 ^Outer", "13-13 n2 ^Outer"));
}

TEST_F(SplitClass, OversizedMethodIsWindowedInPlace) {
  const std::string source = "class C:\n    def a(self): pass\n    def big(self):\n" + filler(150, "        ") +
                             "    def z(self): pass\n";
  const std::vector<std::string> got = outline(split("python", source));
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), "2-2 a ^C");
  EXPECT_EQ(got.back(), "154-154 z ^C");
  for (std::size_t i = 1; i + 1 < got.size(); ++i) EXPECT_THAT(got[i], ::testing::EndsWith(" big ^C"));
}

TEST_F(SplitClass, ClassWithoutCollectedMembers) {
  // Java: constructors are not collected, methods are.
  EXPECT_THAT(outline(split("java", "class J {\n  J() {}\n  void m() {}\n}\n")), ElementsAre("3-3 m ^J"));
  // Over the budget with fields only: windows named and parented by the class.
  std::string fields = "class F:\n" + filler(150, "    ");
  const std::vector<Chunk> windows = split("python", fields);
  ASSERT_GT(windows.size(), 1u);
  EXPECT_EQ(windows[0].start_line, 1);
  for (const Chunk& c : windows) {
    EXPECT_EQ(c.symbol_name, "F");
    EXPECT_EQ(c.parent_name, "F");
  }
  // Within the budget: the class alone, without its decorators, no parent.
  EXPECT_THAT(outline(split("python", "@deco\nclass S:\n    x = 1\n")), ElementsAre("2-3 S"));
  EXPECT_THROW(detail::split_class(tree_.root(), source_, "a", "go", "fh"), InvalidArgumentError);
}

// ---------------------------------------------------------------------------
// Node helpers

TEST(NodeHelpers, NamesLinesAndPreOrderWalk) {
  ParserPool pool;
  const std::string source = "@d\ndef f():\n    pass\nx = 1\n";
  const syntax::Tree tree = pool.parse("python", source);
  const std::vector<Node> top = tree.root().children();
  ASSERT_EQ(top[0].type(), "decorated_definition");
  EXPECT_EQ(detail::node_name(top[0], source), "f");
  EXPECT_EQ(detail::node_name(top[1], source), std::nullopt);  // an expression statement
  // The module ends at row 4, column 0: its last line with content is 4.
  EXPECT_EQ(detail::end_line(tree.root()), 4);
  // "x = 1" ends at row 3, column 5.
  EXPECT_EQ(detail::end_line(top[1]), 4);
  EXPECT_EQ(detail::end_line(top[0]), 3);

  // The walk is the recursive pre-order, without the node itself.
  std::vector<Node> expected;
  std::function<void(const Node&)> visit = [&](const Node& n) {
    for (const Node& c : n.children()) {
      expected.push_back(c);
      visit(c);
    }
  };
  visit(tree.root());
  EXPECT_EQ(detail::walk(tree.root()), expected);
  const Node leaf = top[0].children()[0].children()[0];  // "@"
  EXPECT_TRUE(detail::walk(leaf).empty());
  // A walk started below the root stays below it.
  std::vector<Node> below;
  visit = [&](const Node& n) {
    for (const Node& c : n.children()) {
      below.push_back(c);
      visit(c);
    }
  };
  visit(top[0]);
  EXPECT_EQ(detail::walk(top[0]), below);
}

TEST(NodeHelpers, NameBytesAreDecodedWithReplacement) {
  ParserPool pool;
  const std::string source = "def caf\xc3\xa9():\n    pass\n";
  const syntax::Tree tree = pool.parse("python", source);
  EXPECT_EQ(detail::node_name(tree.root().children()[0], source), "caf\xc3\xa9");
  // The same tree against bytes in which the name is cut: replaced, not thrown.
  EXPECT_EQ(detail::node_name(tree.root().children()[0], std::string_view(source).substr(0, 8)), "caf\xef\xbf\xbd");
}

TEST(NodeHelpers, DeepTreesAreWalkedWithoutRecursion) {
  ParserPool pool;
  const std::string source = "x = " + std::string(3000, '[') + std::string(3000, ']') + "\n";
  const syntax::Tree tree = pool.parse("python", source);
  std::size_t count = 0;
  detail::DescendantWalk walk(tree.root());
  for (Node n = walk.next(); n; n = walk.next()) ++count;
  EXPECT_GT(count, 6000u);
}

}  // namespace
}  // namespace vorlan::chunker
