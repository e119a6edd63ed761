// The Zoekt query language, in the subset this service answers:
//
//   foo bar          both terms (AND); a term is a regular expression, plain
//                    text when it holds no regular-expression syntax
//   "foo bar"        a quoted term: blanks and parentheses kept, \" for a quote
//   foo or bar       either side; AND binds tighter than or
//   -foo  -f:test    negation of the next term, field or group
//   ( ... )          grouping
//   r: repo:         repository name matches a regular expression
//   f: file:         file path matches a regular expression
//   lang: l:         the file's language ("go", "c++", "python", ...)
//   c: content:      a term matched against file contents only
//   regex:           a term that is always a regular expression
//   sym:             taken as a content term (no symbol index here)
//   b: branch:       the indexed branch (always HEAD here)
//   case:yes|no|auto case sensitivity of every term; auto (the default):
//                    sensitive exactly when the term has an upper-case letter
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"

namespace vorlan::zoekt {

// The query cannot be parsed or holds an invalid regular expression.
VORLAN_DEFINE_ERROR(QueryError, Error);

struct QueryNode {
  enum class Kind { And, Or, Not, Content, File, Repo, Lang, Const };
  Kind kind = Kind::Const;
  std::vector<QueryNode> children;  // And, Or: two or more; Not: one
  std::string pattern;              // Content, File, Repo: RE2 syntax; Lang: the name
  bool literal = false;             // Content, File, Repo: `pattern` is plain text
  bool case_sensitive = false;      // Content, File, Repo
  bool value = true;                // Const
};

// Groups and negations nest at most this deep. Every later pass over a query
// recurses along its nesting, so a deeper query is refused when it is parsed
// instead of exhausting a thread's stack.
inline constexpr int MAX_QUERY_DEPTH = 100;

// A query is at most this many bytes long. Every term costs compiling and
// evaluating on every candidate file, so a longer query is refused when it is
// parsed. Queries people and agents write, and the OR-groups hybrid search
// makes of a prose question, take a few hundred bytes; this leaves room for a
// long alternation of identifiers (some thousand terms).
inline constexpr std::size_t MAX_QUERY_BYTES = 16384;

// Parses `text`. An empty query (blanks only) is Const true: every file.
// Throws QueryError with a message for the user, also for a query longer than
// MAX_QUERY_BYTES or nested deeper than MAX_QUERY_DEPTH.
QueryNode parse_query(std::string_view text);

// The query in a fixed prefix notation, for tests and logs: (and a b),
// (or ...), (not x), content:"...", file:"...", repo:"...", lang:..., true.
// A case-sensitive atom is marked with a trailing "/c", a regular expression
// with "/re".
std::string describe(const QueryNode& node);

}  // namespace vorlan::zoekt
