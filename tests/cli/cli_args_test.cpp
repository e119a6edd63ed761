/*
 * Feeds argument lists to parse_command_line and checks what comes back: a filled record, a usage
 * error with status 2, or help text with status 0. The success cases go through ok(), which
 * unwraps the record, while the error and help tests inspect the whole outcome. No command is run
 * here; a handler is only compared as a function pointer. The language list is shared, since it
 * decides which values --language accepts and what the help prints.
 */
#include <gtest/gtest.h>

#include "vorlan/cli/cli.hpp"

namespace vorlan::cli {
namespace {

const std::vector<std::string> LANGUAGES = {"java", "python", "swift", "typescript"};

ParseOutcome parse(std::vector<std::string> argv) { return parse_command_line(argv, LANGUAGES); }

// A refused command line is reported with its error text, but the test goes on with a default
// record, so the checks that follow never read an empty optional.
ParsedArgs ok(std::vector<std::string> argv) {
  ParseOutcome o = parse(argv);
  EXPECT_TRUE(o.args.has_value()) << o.err;
  return o.args.value_or(ParsedArgs{});
}

TEST(ArgumentGrammar, IndexOptionsFillTheRecord) {
  // Both spellings of --semantic-include add to one list in the order given, and the path may
  // stand between options. Of --scip and --no-scip the later one wins, and repeating --no-semantic
  // is no conflict.
  ParsedArgs a = ok({"index", "--semantic-include", "gen/", "repo", "--slug=Mine", "--semantic-include=b",
                     "--language", "python", "--scip", "--no-scip", "--no-semantic", "--no-semantic"});
  EXPECT_EQ(a.command, "index");
  EXPECT_EQ(a.func, &cmd_index);
  EXPECT_EQ(a.path, "repo");
  EXPECT_EQ(a.slug, "Mine");
  EXPECT_EQ(a.semantic_include, (std::vector<std::string>{"gen/", "b"}));
  EXPECT_EQ(a.language, "python");
  EXPECT_EQ(a.scip, false);
  EXPECT_EQ(a.semantic, false);

  a = ok({"index", "repo", "--no-scip", "--scip"});
  EXPECT_EQ(a.scip, true);
  // An option that was not given stays empty rather than false, so a command can tell "not chosen"
  // from "switched off".
  EXPECT_FALSE(a.semantic.has_value());
  EXPECT_FALSE(a.semantic_include.has_value());
  EXPECT_FALSE(a.slug.has_value());

  // Unambiguous abbreviations, and "--" ending the options.
  a = ok({"index", "--sl", "s", "--semantic-i=x", "--lang", "java", "--", "--odd-dir"});
  // "--sl" fits only --slug. The shorter "--s" fits several options and is refused in the error
  // cases below.
  EXPECT_EQ(a.slug, "s");
  EXPECT_EQ(a.semantic_include, (std::vector<std::string>{"x"}));
  EXPECT_EQ(a.language, "java");
  // After "--" a word with leading dashes is taken as the path, not as an option.
  EXPECT_EQ(a.path, "--odd-dir");

  // The single positional of reindex fills the slug, where that of index fills the path.
  a = ok({"reindex", "app", "--scip"});
  EXPECT_EQ(a.slug, "app");
  EXPECT_EQ(a.func, &cmd_reindex);

  a = ok({"dashboard"});
  EXPECT_FALSE(a.port.has_value());
  EXPECT_FALSE(a.no_open);
  a = ok({"dashboard", "--port", "8080", "--no-open"});
  EXPECT_EQ(a.port, 8080);
  EXPECT_TRUE(a.no_open);

  a = ok({"watch", "p"});
  // Without the option the record already holds 5.0; zero is the lowest value accepted, as the
  // next case shows.
  EXPECT_EQ(a.debounce, 5.0);
  a = ok({"watch", "p", "--debounce", "0"});
  EXPECT_EQ(a.debounce, 0.0);
  a = ok({"watch", "p", "--debounce=2.5"});
  EXPECT_EQ(a.debounce, 2.5);
  EXPECT_EQ(ok({"list"}).func, &cmd_list);
  EXPECT_EQ(ok({"status", "x"}).func, &cmd_status);
  EXPECT_EQ(ok({"forget", "x"}).func, &cmd_forget);
}

TEST(ArgumentGrammar, UsageErrorsEndWithStatusTwo) {
  // Each row pairs a command line with a fragment of its error. A word like --scip is not taken as
  // the value of --slug, yet "-1" does reach --debounce and fails its range check. Unlike the scip
  // pair, --semantic and --no-semantic exclude each other. Hexadecimal "0x10" is refused as a
  // float.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: command"},
      {{"frobnicate"}, "invalid choice: 'frobnicate'"},
      {{"index"}, "the following arguments are required: path"},
      {{"index", "p", "q"}, "unrecognized arguments: q"},
      {{"index", "p", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"index", "p", "--slug"}, "argument --slug: expected one argument"},
      {{"index", "p", "--slug", "--scip"}, "argument --slug: expected one argument"},
      {{"index", "p", "--language", "go"}, "argument --language: invalid choice: 'go'"},
      {{"index", "p", "--semantic", "--no-semantic"}, "argument --no-semantic: not allowed with argument --semantic"},
      {{"index", "p", "--s", "x"}, "ambiguous option: --s could match"},
      {{"index", "p", "--scip=yes"}, "ignored explicit argument 'yes'"},
      {{"reindex", "a", "--slug", "b"}, "unrecognized arguments: --slug b"},
      {{"reindex", "a", "--scheme", "b"}, "unrecognized arguments: --scheme b"},
      {{"reindex", "a", "--language", "python"}, "unrecognized arguments: --language python"},
      {{"reindex", "a", "--semantic-include", "x"}, "unrecognized arguments: --semantic-include x"},
      {{"watch", "p", "--semantic-include", "x"}, "unrecognized arguments: --semantic-include x"},
      {{"dashboard", "--port", "http"}, "argument --port: invalid int value: 'http'"},
      {{"dashboard", "--port", "0"}, "argument --port: port must be between 1 and 65535"},
      {{"dashboard", "--port", "65536"}, "argument --port: port must be between 1 and 65535"},
      {{"watch", "p", "--debounce", "soon"}, "argument --debounce: invalid float value: 'soon'"},
      {{"watch", "p", "--debounce", "-1"}, "argument --debounce: must be a finite number of at least 0"},
      {{"watch", "p", "--debounce", "nan"}, "argument --debounce: must be a finite number of at least 0"},
      {{"watch", "p", "--debounce", "inf"}, "argument --debounce: must be a finite number of at least 0"},
      {{"watch", "p", "--debounce", "0x10"}, "argument --debounce: invalid float value"},
  };
  for (const auto& [argv, message] : cases) {
    ParseOutcome o = parse(argv);
    EXPECT_FALSE(o.args.has_value()) << message;
    EXPECT_EQ(o.exit_status, 2) << message;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // usage text comes first.
    EXPECT_EQ(o.err.rfind("usage: vorlan", 0), 0u) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
  // The port boundaries themselves are accepted.
  EXPECT_EQ(ok({"dashboard", "--port", "1"}).port, 1);
  EXPECT_EQ(ok({"dashboard", "--port", "65535"}).port, 65535);
}

TEST(ArgumentGrammar, HelpGoesToStdoutWithStatusZero) {
  // Help wins over an unknown option after it, and its abbreviation works at the top level and
  // below a command. The first element names its type because the bare braces after it give the
  // loop nothing to deduce one from.
  for (std::vector<std::string> argv : {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"index", "-h"},
                                        {"index", "--help", "--bogus"}, {"watch", "--he"}}) {
    ParseOutcome o = parse(argv);
    EXPECT_FALSE(o.args.has_value());
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out.rfind("usage: vorlan", 0), 0u) << o.out;
    EXPECT_TRUE(o.err.empty());
  }
  ParseOutcome top = parse({"--help"});
  EXPECT_NE(top.out.find("re-run indexing for a registered repo"), std::string::npos) << top.out;
  ParseOutcome index = parse({"index", "--help"});
  EXPECT_NE(index.out.find("[--scip | --no-scip] [--semantic | --no-semantic] path"), std::string::npos) << index.out;
  EXPECT_NE(index.out.find("--language {java,python,swift,typescript}"), std::string::npos);
  EXPECT_NE(index.out.find("override the auto-derived slug"), std::string::npos);
  // The on/off pair is one option with one help entry.
  EXPECT_NE(index.out.find("\n  --scip, --no-scip     attempt SCIP enrichment"), std::string::npos) << index.out;
  // The entry for the pair begins with --scip, so a line that begins with --no-scip would mean the
  // option was listed twice.
  EXPECT_EQ(index.out.find("\n  --no-scip "), std::string::npos) << index.out;
}

}  // namespace
}  // namespace vorlan::cli
