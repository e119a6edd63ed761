/*
 * Turns query text into a tree of QueryNode and can write such a tree back in prefix notation. The
 * text is first cut into tokens, then a recursive-descent parser builds the tree, with "or"
 * binding loosest and negation tightest. Case sensitivity is set by a last pass over the finished
 * tree, because case: may stand after the terms it governs. Tokens own their strings, so the tree
 * does not refer to the input text. Malformed input ends the parse with a QueryError.
 */
#include "zoekt/query.hpp"

#include <re2/re2.h>

#include <optional>

namespace vorlan::zoekt {
namespace {

enum class CaseMode { Auto, Yes, No };

struct Token {
  enum class Type { Term, LParen, RParen, Or, Not, End };
  Type type = Type::End;
  std::string field;  // "" for a bare term
  std::string value;
  bool quoted = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Includes fields that atom() refuses, so that type:repo gives an error instead of a search for
// that text. Names are case-sensitive, and an unknown prefix stays part of the term: "std::vector"
// is one plain term.
bool known_field(std::string_view f) {
  static constexpr std::string_view FIELDS[] = {"r",     "repo", "f",   "file",   "lang", "l",    "c",
                                                 "content", "regex", "sym", "case", "b",    "branch",
                                                 "type",  "archived", "fork", "public", "meta"};
  for (std::string_view k : FIELDS)
    if (f == k) return true;
  return false;
}

class Lexer {
 public:
  // Keeps only a view: the text must outlive run().
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '(' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '?')) {  // "(?i)x" is a regular expression
        out.push_back({Token::Type::LParen});
        ++pos_;
      } else if (c == ')') {
        out.push_back({Token::Type::RParen});
        ++pos_;
      } else if (c == '-' && pos_ + 1 < s_.size() && !is_blank(s_[pos_ + 1])) {
        // Reached only at the start of a token with a non-blank after it. The hyphen in foo-bar is
        // consumed by word(), and a lone "-" becomes an ordinary term.
        out.push_back({Token::Type::Not});
        ++pos_;
      } else if (c == '"') {
        Token t{Token::Type::Term};
        t.value = quoted();
        t.quoted = true;
        out.push_back(std::move(t));
      } else {
        out.push_back(word());
      }
    }
    // The parser looks ahead without a bounds check and relies on this final token to stop.
    out.push_back({Token::Type::End});
    return out;
  }

 private:
  // A double-quoted string at pos_; \" is a quote, every other backslash stays
  // (it belongs to the regular expression).
  std::string quoted() {
    std::string v;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\\' && pos_ < s_.size() && s_[pos_] == '"') {
        v += '"';
        ++pos_;
        continue;
      }
      // An escaped pair is copied whole, so its second character cannot be misread. In "a\\" the
      // two backslashes go together and the quote after them closes the string; taken singly, the
      // second one would escape that quote.
      if (c == '\\' && pos_ < s_.size()) {
        v += c;
        v += s_[pos_++];
        continue;
      }
      v += c;
    }
    throw QueryError("unterminated quoted string");
  }

  Token word() {
    std::size_t start = pos_;
    Token t{Token::Type::Term};
    // field:value, the value possibly quoted. A field name is plain, so only
    // the text up to the word's first blank, parenthesis or quote is searched
    // (a search to the end of the query for every word would be quadratic).
    std::size_t colon = s_.find_first_of(": \t\n\r\f\v()\"", pos_);
    // When a blank, parenthesis or quote comes before the colon, the word has no field and is read
    // whole below.
    if (colon != std::string_view::npos && s_[colon] == ':') {
      std::string_view name = s_.substr(pos_, colon - pos_);
      if (!name.empty() && known_field(name)) {
        t.field = std::string(name);
        pos_ = colon + 1;
        if (pos_ < s_.size() && s_[pos_] == '"') {
          t.value = quoted();
          t.quoted = true;
          return t;
        }
        start = pos_;
      }
    }
    // Parentheses opened inside the word belong to it: foo(a|b) is one term. In (foo bar) the
    // closing one meets depth 0, ends "bar" and is left for run() as a token.
    int depth = 0;
    while (pos_ < s_.size() && !is_blank(s_[pos_])) {
      char c = s_[pos_];
      // The escaped character is skipped unseen, so \( does not count as a group and an escaped
      // blank does not end the term.
      if (c == '\\' && pos_ + 1 < s_.size()) {
        pos_ += 2;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
      ++pos_;
    }
    t.value = std::string(s_.substr(start, pos_ - start));
    // Only the bare lower-case word is the operator. "or" in quotes, OR and content:or remain
    // terms.
    if (t.field.empty() && t.value == "or") t.type = Token::Type::Or;
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool has_regex_syntax(std::string_view p) { return p.find_first_of("\\.+*?()[]{}|^$") != std::string_view::npos; }

// An upper-case letter outside escapes (\S, \W and \D are no letters of the text).
bool has_upper(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] >= 'A' && p[i] <= 'Z') return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  QueryNode run() {
    // Must come first, since parse_and() rejects an empty sequence.
    if (peek().type == Token::Type::End) return QueryNode{};
    QueryNode root = parse_or();
    if (peek().type == Token::Type::RParen) throw QueryError("unbalanced parenthesis: ')' without '('");
    if (peek().type != Token::Type::End) throw QueryError("unexpected text in query");
    // Runs once the whole query is read, when the last case: given has settled the mode for all
    // terms, earlier ones included.
    resolve_case(root);
    return root;
  }

 private:
  const Token& peek() const { return t_[i_]; }
  Token take() { return t_[i_++]; }

  QueryNode parse_or() {
    std::vector<QueryNode> alts;
    alts.push_back(parse_and());
    while (peek().type == Token::Type::Or) {
      take();
      alts.push_back(parse_and());
    }
    if (alts.size() == 1) return std::move(alts.front());
    QueryNode n{QueryNode::Kind::Or};
    n.children = std::move(alts);
    return n;
  }

  // Collects adjacent terms until "or", a closing parenthesis or the end, none of which it
  // consumes; the caller decides whether that token fits. A single item is returned bare, so And
  // nodes have two or more children.
  QueryNode parse_and() {
    std::vector<QueryNode> items;
    for (;;) {
      Token::Type ty = peek().type;
      if (ty == Token::Type::End || ty == Token::Type::RParen || ty == Token::Type::Or) break;
      items.push_back(parse_unary());
    }
    if (items.empty()) {
      if (peek().type == Token::Type::Or) throw QueryError("'or' needs a term on both sides");
      if (peek().type == Token::Type::RParen) throw QueryError("empty parentheses or a misplaced ')'");
      throw QueryError("'or' needs a term on both sides");
    }
    if (items.size() == 1) return std::move(items.front());
    QueryNode n{QueryNode::Kind::And};
    n.children = std::move(items);
    return n;
  }

  // Counts the groups and negations open around the term being parsed.
  struct Nesting {
    // Groups and negations share the count, so -(a) takes two levels. Level 100 is accepted and
    // level 101 throws, before the recursion goes further.
    explicit Nesting(int& depth) : depth_(depth) {
      if (++depth_ > MAX_QUERY_DEPTH)
        throw QueryError("the query nests groups and negations deeper than " + std::to_string(MAX_QUERY_DEPTH) +
                         " levels");
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    int& depth_;
  };

  QueryNode parse_unary() {
    Token tok = take();
    switch (tok.type) {
      case Token::Type::Not: {
        Nesting nested(depth_);
        // Checked here because parse_unary() would take the token and report it less clearly.
        if (peek().type == Token::Type::End || peek().type == Token::Type::RParen || peek().type == Token::Type::Or)
          throw QueryError("'-' needs a term to negate");
        QueryNode n{QueryNode::Kind::Not};
        n.children.push_back(parse_unary());
        return n;
      }
      case Token::Type::LParen: {
        Nesting nested(depth_);
        if (peek().type == Token::Type::RParen) throw QueryError("empty parentheses");
        QueryNode inner = parse_or();
        // parse_or() stops at a closing parenthesis or at the end, so anything else here means the
        // group was never closed.
        if (take().type != Token::Type::RParen) throw QueryError("unbalanced parenthesis: '(' without ')'");
        return inner;
      }
      case Token::Type::Term:
        return atom(tok);
      default:
        throw QueryError("unexpected token in query");
    }
  }

  QueryNode atom(const Token& tok) {
    const std::string& f = tok.field;
    const std::string& v = tok.value;
    // Only fields need a value; a bare "" passes and becomes a plain term with an empty pattern.
    if (!f.empty() && v.empty()) throw QueryError("the field " + f + ": needs a value");
    if (f == "case") {
      if (v == "yes")
        case_ = CaseMode::Yes;
      else if (v == "no")
        case_ = CaseMode::No;
      else if (v == "auto")
        case_ = CaseMode::Auto;
      else
        throw QueryError("case: takes yes, no or auto, not " + v);
      // The setting itself matches every file, so joined by AND it leaves the other terms' result
      // unchanged.
      return QueryNode{};
    }
    if (f == "lang" || f == "l") {
      QueryNode n{QueryNode::Kind::Lang};
      n.pattern = v;
      return n;
    }
    if (f == "b" || f == "branch") {
      QueryNode n{};
      // Decided at parse time, as HEAD is the one branch: b:HE gives true, b:main gives false. The
      // match is case-sensitive whatever case: says. checked() runs first so that a bad pattern
      // becomes a QueryError.
      n.value = RE2::PartialMatch("HEAD", RE2(checked(v, false)));
      return n;
    }
    if (f == "type" || f == "archived" || f == "fork" || f == "public" || f == "meta")
      throw QueryError("the field " + f + ": is not supported by this service");
    // Bare terms and the fields c, content, sym and regex all stay content terms.
    QueryNode n{QueryNode::Kind::Content};
    if (f == "r" || f == "repo") n.kind = QueryNode::Kind::Repo;
    if (f == "f" || f == "file") n.kind = QueryNode::Kind::File;
    bool force_regex = f == "regex";
    // Quoting makes no difference here: "a.b" is still an expression. regex: forces one even for
    // plain text such as foo.
    n.literal = !force_regex && !has_regex_syntax(v);
    n.pattern = n.literal ? v : checked(v, true);
    return n;
  }

  // `v` when it compiles as a regular expression; QueryError otherwise.
  static const std::string& checked(const std::string& v, bool) {
    // The compiled expression serves only as a test and is dropped; the node keeps the text.
    // Logging is off because the error goes to the user in the exception.
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(v, opts);
    if (!re.ok()) throw QueryError("invalid regular expression " + v + ": " + re.error());
    return v;
  }

  // Lang and Const nodes keep their default, having no case setting. In auto mode each term
  // decides for itself: in "Foo bar" only Foo is case-sensitive.
  void resolve_case(QueryNode& n) {
    for (QueryNode& c : n.children) resolve_case(c);
    if (n.kind == QueryNode::Kind::Content || n.kind == QueryNode::Kind::File || n.kind == QueryNode::Kind::Repo)
      n.case_sensitive = case_ == CaseMode::Yes || (case_ == CaseMode::Auto && has_upper(n.pattern));
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  CaseMode case_ = CaseMode::Auto;
};

// Appends to one string through the recursion. With default case, Foo.* gives
// content:"Foo.*"/c/re. Patterns are written as they are, so a quote inside one is not escaped.
void describe_into(const QueryNode& n, std::string& out) {
  auto atom = [&](const char* name) {
    out += name;
    out += ":\"" + n.pattern + "\"";
    if (n.case_sensitive) out += "/c";
    if (!n.literal) out += "/re";
  };
  switch (n.kind) {
    case QueryNode::Kind::And:
    case QueryNode::Kind::Or:
    case QueryNode::Kind::Not:
      out += n.kind == QueryNode::Kind::And ? "(and" : n.kind == QueryNode::Kind::Or ? "(or" : "(not";
      for (const QueryNode& c : n.children) {
        out += ' ';
        describe_into(c, out);
      }
      out += ')';
      return;
    case QueryNode::Kind::Content:
      return atom("content");
    case QueryNode::Kind::File:
      return atom("file");
    case QueryNode::Kind::Repo:
      return atom("repo");
    case QueryNode::Kind::Lang:
      out += "lang:" + n.pattern;
      return;
    case QueryNode::Kind::Const:
      out += n.value ? "true" : "false";
      return;
  }
}

}  // namespace

QueryNode parse_query(std::string_view text) {
  // Tested before any token is made, so an oversized query costs no lexing. Exactly 16384 bytes
  // are still accepted.
  if (text.size() > MAX_QUERY_BYTES)
    throw QueryError("the query is " + std::to_string(text.size()) + " bytes long; at most " +
                     std::to_string(MAX_QUERY_BYTES) + " are accepted");
  return Parser(Lexer(text).run()).run();
}

std::string describe(const QueryNode& node) {
  std::string out;
  describe_into(node, out);
  return out;
}

}  // namespace vorlan::zoekt
