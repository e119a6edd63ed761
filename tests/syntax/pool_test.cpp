/*
 * Checks how a ParserPool turns a language name and source text into a Tree. The first tests use
 * the installed grammars to show that parsers are made on first use and kept, and that arena trees
 * equal the ordinary ones. The BrokenGrammars fixture then gives the pool a directory with one
 * working python module beside faulty ones, to pin the error texts and what a pool remembers.
 * extract_file runs on the same pools, since it must see the same trees, identities and failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParserPool, BuildsOneParserPerLanguageAndReusesIt) {
  ParserPool pool;
  // Construction makes no parser; each one appears with the first parse of its language.
  EXPECT_EQ(pool.parser_count(), 0u);
  Tree a = pool.parse("python", "def f(): pass\n");
  EXPECT_TRUE(pool.has_parser("python"));
  // The second parse reuses the python parser. The first tree is inspected only after this, which
  // shows that it does not depend on the parser's later work.
  Tree b = pool.parse("python", "class A: pass\n");
  EXPECT_EQ(pool.parser_count(), 1u);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.root().type(), "module");
  EXPECT_EQ(a.root().children()[0].type(), "function_definition");
  EXPECT_EQ(b.root().children()[0].type(), "class_definition");

  // typescript and tsx: two parsers from one package.
  Tree ts = pool.parse("typescript", "let x = <T>y;");
  // The two grammars read the angle brackets differently: <T>y is a type assertion in typescript
  // but would open an element in tsx, so each gets source that is valid for it.
  Tree tsx = pool.parse("tsx", "let x = <T>y</T>;");
  EXPECT_EQ(pool.parser_count(), 3u);
  EXPECT_TRUE(ts.root().has_error() == false);
  EXPECT_FALSE(tsx.root().has_error());

  // Empty input gives the grammar's tree for empty input.
  Tree empty = pool.parse("python", "");
  EXPECT_EQ(empty.root().end_byte(), 0u);
}

TEST(ParserPool, EveryLanguageParses) {
  ParserPool pool;
  for (const LanguageEntry& e : FACTORIES) {
    // The text need not be valid in every language, because tree-sitter records syntax errors as
    // nodes in the tree. Only the existence of a tree is checked.
    Tree t = pool.parse(e.language, "x");
    EXPECT_FALSE(t.empty()) << e.language;
  }
  EXPECT_EQ(pool.parser_count(), 17u);
}

TEST(ParserPool, UnknownLanguageLeavesThePoolUnchanged) {
  ParserPool pool;
  pool.parse("go", "package a\n");
  // The second attempt shows that the first left no entry behind that would change the outcome.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(pool.parse("Python", "x"), InvalidArgumentError);
  }
  EXPECT_EQ(pool.parser_count(), 1u);
  EXPECT_FALSE(pool.parse("go", "package b\n").empty());
}

// The whole tree as text: ts_node_string allocates outside any arena.
std::string tree_text(const Tree& tree) {
  // The caller owns the returned buffer, so the text is copied out before it is freed.
  char* text = ts_node_string(tree.root().raw());
  std::string out(text);
  std::free(text);
  return out;
}

TEST(ParserPool, ArenaTreesAreTheMallocTreesAndLiveAsLongAsTheyAreHeld) {
  // A large file grows the parser's arrays past one region; broken code
  // makes error recovery allocate and free at every turn.
  std::string large;
  // One function per line gives 12000 declarations, the number the extraction has to find at the
  // end.
  for (int i = 0; i < 12000; ++i) large += "static int f" + std::to_string(i) + "(int a) { return a * " + std::to_string(i) + "; }\n";
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"python", "class A:\n    def f(self):\n        return [x for x in range(3)]\n"},
      {"c", large},
      {"c", "int main( { if (x) ) return ; } } #define Q(a) a ## \nstruct"},
      {"cpp", "template <class T> struct S { T t; }; namespace n { int g() { return S<int>{}.t; } }"},
      {"ruby", "class A\n  def f = 1\nend\n<<~EOS\n  text\nEOS\n"},
      {"typescript", "export function f<T>(x: T): T { return x } let y = ("},
  };
  // This pool supplies the reference texts, and the arena pool has to reproduce them.
  ParserPool plain;
  ParserPool arena(default_grammar_dir(), ParseMemory::Arena);
  std::vector<std::string> expected;
  // Holds the arena trees across all later parses. The c parser runs twice in the list, so its
  // second run must leave the large tree from the first untouched.
  std::vector<Tree> kept;
  for (const auto& [language, source] : sources) {
    expected.push_back(tree_text(plain.parse(language, source)));
    kept.push_back(arena.parse(language, source));
    EXPECT_EQ(tree_text(kept.back()), expected.back()) << language;
  }
  // Every tree is still whole after the later parses.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(tree_text(kept[i]), expected[i]) << i;
  // Trees deleted on another thread give their memory back for the next parses.
  std::thread([trees = std::move(kept)]() mutable { trees.clear(); }).join();
  // The lambda took over the trees, so they were destroyed on the other thread, and join makes
  // sure that is finished before parsing resumes. Each tree made here is a temporary that dies
  // after its comparison, so the rounds take and return memory again and again.
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < sources.size(); ++i)
      EXPECT_EQ(tree_text(arena.parse(sources[i].first, sources[i].second)), expected[i]) << i;
  // The extraction reads the same declarations from either tree.
  const ParsedSyntax a = extract_file("big.c", large, "c", plain);
  const ParsedSyntax b = extract_file("big.c", large, "c", arena);
  EXPECT_EQ(a.symbols, b.symbols);
  EXPECT_EQ(a.symbols.size(), 12000u);
  // The six sources name five languages, as c occurs twice, and extract_file used the c parser
  // that was already there.
  EXPECT_EQ(arena.parser_count(), 5u);
}

// A grammar directory the test breaks on purpose.
class BrokenGrammars : public ::testing::Test {
 protected:
  // Sets up a different kind of failure for each language. go is absent from the manifest and
  // fails at that lookup. java is listed but has no module file, ruby has a file that cannot be
  // loaded, and rust has a loadable module without the right function. python is intact, to show
  // that the others do not disturb it.
  void SetUp() override {
    const auto real = default_grammar_dir();
    std::filesystem::copy_file(real / "tree_sitter_python.so", dir_.path() / "tree_sitter_python.so");
    // A real grammar under another grammar's name: loads, lacks the entry point.
    std::filesystem::copy_file(real / "tree_sitter_python.so", dir_.path() / "tree_sitter_rust.so");
    // Not a shared object at all.
    write_file(dir_.path() / "tree_sitter_ruby.so", "garbage");
    write_file(dir_.path() / "grammars.json",
               R"({"tree-sitter": "0.25.1", "tree-sitter-python": "0.25.0", "tree-sitter-java": "9.9",
                   "tree-sitter-rust": "0.24.0", "tree-sitter-ruby": "0.23.1"})");
  }

  // The SyntaxDependencyError text of parsing `language`, checked to be chained.
  std::string failure(ParserPool& pool, std::string_view language) {
    try {
      pool.parse(language, "x");
    } catch (const SyntaxDependencyError& e) {
      EXPECT_TRUE(e.cause());
      EXPECT_STREQ(e.type_name(), "SyntaxDependencyError");
      return e.what();
    }
    // FAIL would not compile here, as it returns without a value and this method returns a string.
    ADD_FAILURE() << "no SyntaxDependencyError for " << language;
    return {};
  }

  TempDir dir_{"vorlan-grammars"};
};

TEST_F(BrokenGrammars, ExactTextsEveryTimeWhileOthersWork) {
  ParserPool pool(dir_.path());
  // The second round shows that a failure is reported in full again and not replaced by a shorter
  // or different text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure(pool, "go"),
              "grammar distribution 'tree-sitter-go' (language 'go') is not installed");
    const std::string java = failure(pool, "java");  // listed, but no module file
    EXPECT_THAT(java, StartsWith("grammar tree-sitter-java==9.9 for language 'java' failed to load "
                                 "via tree_sitter_java.language(): "));
    EXPECT_THAT(java, HasSubstr("tree_sitter_java.so"));
    EXPECT_THAT(failure(pool, "ruby"),
                StartsWith("grammar tree-sitter-ruby==0.23.1 for language 'ruby' failed to load via "
                           "tree_sitter_ruby.language(): "));
    const std::string rust = failure(pool, "rust");
    EXPECT_THAT(rust, StartsWith("grammar tree-sitter-rust==0.24.0 for language 'rust' failed to "
                                 "load via tree_sitter_rust.language(): "));
    EXPECT_THAT(rust, HasSubstr("tree_sitter_rust"));
    // Parsing python after the failures proves that the pool stays usable, and the second round
    // goes through the parser it already has.
    EXPECT_FALSE(pool.parse("python", "def f(): pass\n").empty());
  }
  // Only python counts after two rounds over five languages, because a failed load adds no parser.
  EXPECT_EQ(pool.parser_count(), 1u);
  // Extraction reports the same failure before parsing anything.
  EXPECT_THROW(extract_file("a.go", "package a\n", "go", pool), SyntaxDependencyError);
  EXPECT_EQ(extract_file("a.py", "def f(): pass\n", "python", pool).symbols.size(), 1u);
}

TEST_F(BrokenGrammars, IdentityIsReadOncePerLanguageAndPool) {
  ParserPool pool(dir_.path());
  // The value read here stays with the pool, which the rewritten manifest below puts to the test.
  const std::string first = pool.identity("python");
  EXPECT_EQ(first, grammar_identity("python", dir_.path()));
  EXPECT_THROW(pool.identity("go"), SyntaxDependencyError);  // not installed, and not remembered
  write_file(dir_.path() / "grammars.json",
             R"({"tree-sitter": "0.25.1", "tree-sitter-python": "0.26.0", "tree-sitter-go": "0.25.0"})");
  // The manifest now says 0.26.0 instead of 0.25.0, yet the pool keeps its first answer, so
  // everything extracted through one pool carries the same identity.
  EXPECT_EQ(pool.identity("python"), first);
  EXPECT_EQ(extract_file("a.py", "x = 1\n", "python", pool).parser_identity, first);
  // The earlier failure was not kept, so go succeeds once it is listed. The directory has no go
  // module, which shows that the identity needs only the manifest.
  EXPECT_NO_THROW(pool.identity("go"));
  // A new pool starts with nothing remembered and reads the changed version.
  EXPECT_NE(ParserPool(dir_.path()).identity("python"), first);
}

TEST_F(BrokenGrammars, MissingManifestMeansNothingInstalled) {
  TempDir empty("vorlan-empty");
  ParserPool pool(empty.path());
  // The directory exists but holds no grammars.json, and the text is the same as for a
  // distribution missing from the manifest.
  EXPECT_EQ(failure(pool, "python"),
            "grammar distribution 'tree-sitter-python' (language 'python') is not installed");
}

}  // namespace
}  // namespace vorlan::syntax
