// The query language of the Zoekt stand-in, parsed without a service.
#include <gtest/gtest.h>

#include "zoekt/query.hpp"

namespace {

using vorlan::zoekt::describe;
using vorlan::zoekt::parse_query;
using vorlan::zoekt::QueryError;

// Each row goes through parse_query, and describe turns the result into text. A trailing /c marks
// a case-sensitive term and /re a pattern. An upper-case letter makes a term case-sensitive (Foo
// gets /c, foo does not), but the S in the escape \S does not count.
TEST(ZoektQuery, ParsesTheFormsTheSystemAndItsUsersSend) {
  struct Case {
    std::string query, tree;
  };
  // "or" binds looser than the space between terms, so "foo or bar baz" is foo, or else bar with
  // baz. A case: field stays in the tree as true, and its effect shows on the terms beside it.
  std::vector<Case> cases = {
      {"", "true"},
      {"   ", "true"},
      {"foo", "content:\"foo\""},
      {"Foo", "content:\"Foo\"/c"},
      {"foo bar", "(and content:\"foo\" content:\"bar\")"},
      {"foo or bar baz", "(or content:\"foo\" (and content:\"bar\" content:\"baz\"))"},
      {"-foo bar", "(and (not content:\"foo\") content:\"bar\")"},
      {"-(a or b)", "(not (or content:\"a\" content:\"b\"))"},
      {"(payment or retry or backoff)", "(or content:\"payment\" content:\"retry\" content:\"backoff\")"},
      {"r:app (payment or retry)", "(and repo:\"app\" (or content:\"payment\" content:\"retry\"))"},
      {"r:my.app ", "repo:\"my.app\"/re"},
      {"\"a b\"", "content:\"a b\""},
      {"\"say \\\"hi\\\" (now)\"", "content:\"say \"hi\" (now)\"/re"},
      {"f:\\.py$ lang:python x", "(and file:\"\\.py$\"/re lang:python content:\"x\")"},
      {"file:\"my dir/\" -f:test", "(and file:\"my dir/\" (not file:\"test\"))"},
      {"case:yes foo", "(and true content:\"foo\"/c)"},
      {"case:no FOO", "(and true content:\"FOO\")"},
      {"a.*b", "content:\"a.*b\"/re"},
      {"\\Sfoo", "content:\"\\Sfoo\"/re"},
      {"regex:abc c:def", "(and content:\"abc\"/re content:\"def\")"},
      {"foo(bar) baz", "(and content:\"foo(bar)\"/re content:\"baz\")"},
      {"(foo(x))", "content:\"foo(x)\"/re"},
      {"(?i)abc (?:x|y)z", "(and content:\"(?i)abc\"/re content:\"(?:x|y)z\"/re)"},
      {"std::vector http://x", "(and content:\"std::vector\" content:\"http://x\")"},
      {"Lang:go", "content:\"Lang:go\"/c"},
      {"branch:HEAD x", "(and true content:\"x\")"},
      {"b:main x", "(and false content:\"x\")"},
      {"a-b -", "(and content:\"a-b\" content:\"-\")"},
  };
  for (const auto& c : cases) {
    try {
      // The catch turns a refused row into a failure of its own, so the rows after it still run.
      EXPECT_EQ(describe(parse_query(c.query)), c.tree) << c.query;
    } catch (const QueryError& e) {
      ADD_FAILURE() << c.query << ": " << e.what();
    }
  }
}

// Each query must throw QueryError, and the message must name the cause.
TEST(ZoektQuery, RefusesWhatItCannotParse) {
  struct Case {
    std::string query, message;
  };
  // Several rows differ from an accepted query by one character, such as "foo(" beside foo(bar).
  std::vector<Case> cases = {
      {"foo(", "invalid regular expression foo(: missing ): foo("},
      {"f:[a", "invalid regular expression [a"},
      {"\"open", "unterminated quoted string"},
      {"(a or b", "unbalanced parenthesis: '(' without ')'"},
      {"a or b)", "unbalanced parenthesis: ')' without '('"},
      {"()", "empty parentheses"},
      {"a or", "'or' needs a term on both sides"},
      {"or a", "'or' needs a term on both sides"},
      {"(a -)", "'-' needs a term to negate"},
      {"f: x", "the field f: needs a value"},
      {"case:maybe x", "case: takes yes, no or auto, not maybe"},
      {"archived:no x", "the field archived: is not supported"},
  };
  for (const auto& c : cases) {
    try {
      std::string tree = describe(parse_query(c.query));
      // Reached only when nothing was thrown; the tree shows how the query was misread.
      ADD_FAILURE() << c.query << " parsed as " << tree;
    } catch (const QueryError& e) {
      // The expected text may stand anywhere in the message, so wording around it can change
      // freely.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.query << ": " << e.what();
    }
  }
}

}  // namespace
