/*
 * Checks the tables that lead from a path's suffix to a language and from there to a grammar, and
 * the identity digest of a grammar. The table tests touch no files. The digest tests write a small
 * grammars.json into a temporary directory and pass that directory to grammar_identity, which lets
 * them vary one version at a time. The last test also asks for the identities of the installed
 * grammars.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/support.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {
namespace {

using ::testing::HasSubstr;

TEST(LanguageTable, TablesAreConsistent) {
  std::set<std::string_view> names;
  for (const LanguageEntry& e : FACTORIES) names.insert(e.language);
  EXPECT_EQ(names.size(), 17u);
  std::set<std::string_view> suffixes;
  for (const ExtensionEntry& e : LANGUAGE_EXTENSIONS) {
    suffixes.insert(e.suffix);
    // A suffix must lead to a language that has a factory; otherwise language_for_path could
    // return a name that selection rejects.
    EXPECT_TRUE(names.count(e.language)) << e.suffix;
  }
  EXPECT_EQ(suffixes.size(), 31u);
  EXPECT_EQ(FACTORIES[0].language, "python");
  EXPECT_EQ(FACTORIES[16].language, "sql");
}

TEST(LanguageTable, LanguageForPath) {
  // Only the part after the last dot of the last path component counts: lib/x.d.ts is looked up as
  // ts and archive.tar.gz as gz. Both slash and backslash separate components, so a.b/c and
  // dir.d\file have no suffix. Case matters, as main.PY and x.H show. A leading dot still starts a
  // suffix, so pkg/.py is python, while .bashrc matches no entry.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"src/app/main.py", "python"},   {"lib/x.d.ts", "typescript"},
      {"ui/View.tsx", "tsx"},          {"include/list.h", "c"},
      {"include/list.hpp", "cpp"},     {"build.gradle.kts", "kotlin"},
      {"scripts/run.bash", "bash"},    {"a.mjs", "javascript"},
      {"q.sql", "sql"},                {"C:\\src\\util.c", "c"},
      {"pkg/.py", "python"},           {"Makefile", std::nullopt},
      {"docs/README", std::nullopt},   {"a.b/c", std::nullopt},
      {"dir.d\\file", std::nullopt},   {"archive.tar.gz", std::nullopt},
      {"main.PY", std::nullopt},       {"Main.Java", std::nullopt},
      {".bashrc", std::nullopt},       {"name.", std::nullopt},
      {"", std::nullopt},              {"x.H", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(language_for_path(path), want) << path;
  }
}

TEST(LanguageTable, SelectionAndUnknownLanguage) {
  // tsx lives in the typescript distribution and is told apart by its factory function.
  EXPECT_EQ(selection("tsx"), (GrammarSelection{"tree-sitter-typescript", "tree_sitter_typescript",
                                                "language_tsx"}));
  EXPECT_EQ(selection("php").factory, "language_php");
  EXPECT_EQ(selection("kotlin").distribution, "tree-sitter-kotlin");
  // Names must match exactly: neither another case, nor a common alias, nor an empty string is
  // accepted.
  for (std::string bad : {"TypeScript", "c++", ""}) {
    try {
      selection(bad);
      FAIL() << bad;
    } catch (const InvalidArgumentError& e) {
      // The message lists the languages alphabetically, unlike FACTORIES, which begins with
      // python.
      EXPECT_EQ(std::string(e.what()),
                "no grammar selection for language '" + bad +
                    "'; expected one of: bash, c, cpp, csharp, go, java, javascript, kotlin, php, "
                    "python, ruby, rust, scala, sql, swift, tsx, typescript");
      // This error starts here and has no cause, unlike the SyntaxDependencyError for a missing
      // distribution.
      EXPECT_FALSE(e.cause());
    }
  }
  EXPECT_THROW(grammar_identity("c++"), InvalidArgumentError);
}

// A grammar directory whose manifest the test writes.
struct ManifestDir {
  // Each write replaces the manifest, so a test can take one directory through several versions.
  TempDir dir{"vorlan-grammars"};
  void write(const std::string& json) { write_file(dir.path() / "grammars.json", json); }
};

TEST(GrammarIdentity, DigestOfTheSortedRecord) {
  // The fixed digests also catch a change in the record's layout or extractor version, which would
  // give a grammar a new identity although its own versions stayed the same.
  ManifestDir m;
  m.write(R"({"tree-sitter": "0.25.1", "tree-sitter-python": "0.25.0"})");
  // sha256 of {"distribution": "tree-sitter-python", "distribution_version": "0.25.0",
  // "extractor_version": 2, "parser_selection": "tree_sitter_python.language",
  // "runtime_version": "0.25.1"}
  EXPECT_EQ(grammar_identity("python", m.dir.path()),
            "9ecabe8947629eb3638a2e2c29535c8a79d909c8e09241ce3b04940c7466356b");
  // Non-ASCII and quotes in a version are escaped, never written raw.
  m.write(R"({"tree-sitter": "0.25.1", "tree-sitter-python": "0.25.0\u00e9\""})");
  // The raw string leaves the escapes to the JSON parser, so the version itself ends in an
  // accented letter and a quote.
  EXPECT_EQ(grammar_identity("python", m.dir.path()),
            "64675825509caef36df4a691295308543c9040a531c7215abf2ab6c9900bfd15");
}

TEST(GrammarIdentity, FollowsVersionsAndSelection) {
  ManifestDir m;
  m.write(R"({"tree-sitter": "1", "tree-sitter-typescript": "1", "tree-sitter-go": "1"})");
  const std::string ts = grammar_identity("typescript", m.dir.path());
  const std::string tsx = grammar_identity("tsx", m.dir.path());
  const std::string go = grammar_identity("go", m.dir.path());
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(ts.size(), 64u);
  // Both languages use the same distribution at version 1, so only the parser selection in the
  // record differs.
  EXPECT_NE(ts, tsx);
  EXPECT_EQ(ts, grammar_identity("typescript", m.dir.path()));
  // Not cached: a changed manifest is seen by the next call.
  m.write(R"({"tree-sitter": "1", "tree-sitter-typescript": "2", "tree-sitter-go": "1"})");
  EXPECT_NE(grammar_identity("typescript", m.dir.path()), ts);
  EXPECT_NE(grammar_identity("tsx", m.dir.path()), tsx);
  // Raising the typescript version must leave the identity of go alone.
  EXPECT_EQ(grammar_identity("go", m.dir.path()), go);
  m.write(R"({"tree-sitter": "2", "tree-sitter-typescript": "2", "tree-sitter-go": "1"})");
  // The runtime version is part of every record, so moving tree-sitter from 1 to 2 changes go too,
  // though its own version is still 1.
  EXPECT_NE(grammar_identity("go", m.dir.path()), go);
}

TEST(GrammarIdentity, MissingDistributionIsADependencyError) {
  ManifestDir m;
  m.write(R"({"tree-sitter": "1", "tree-sitter-python": "1"})");
  try {
    grammar_identity("go", m.dir.path());
    FAIL();
  } catch (const SyntaxDependencyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "grammar distribution 'tree-sitter-go' (language 'go') is not installed");
    // The failed lookup stays chained as the cause, and its text names the missing distribution.
    EXPECT_TRUE(e.cause());
    EXPECT_THAT(exception_text(e.cause()), HasSubstr("tree-sitter-go"));
  }
  // No manifest at all.
  TempDir empty("vorlan-empty");
  // An absent manifest gives the same error type as an unlisted distribution, so callers need to
  // handle just one.
  EXPECT_THROW(grammar_identity("python", empty.path()), SyntaxDependencyError);
  // The installed build has every distribution.
  for (const LanguageEntry& e : FACTORIES) {
    // Without a directory argument the installed grammars are used, so a language added to
    // FACTORIES without its grammar fails here.
    EXPECT_EQ(grammar_identity(e.language).size(), 64u) << e.language;
  }
  EXPECT_TRUE(std::filesystem::exists(default_grammar_dir() / "grammars.json"));
}

}  // namespace
}  // namespace vorlan::syntax
