// Internal contract between the declaration walker and the per-language rules.
//
// A rule is called once for every node the walker visits (after wrappers are
// seen through), in document order, and answers whether that node declares a
// named function/method, type, namespace or term. It decides from the node's
// type first and returns nullopt for every type it does not handle. A rule
// reads the tree around the node and the source bytes; it changes nothing and
// keeps no state. An error thrown inside a rule propagates out of extraction.
//
// The toolkit never throws for absent or invalid nodes: they give false,
// a null Node or nullopt. No toolkit function looks further than one node's
// direct children.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax::detail {

// The four kinds the rules produce; no rule emits META.
inline constexpr DescriptorKind TYPE = DescriptorKind::TYPE;
inline constexpr DescriptorKind METHOD = DescriptorKind::METHOD;
inline constexpr DescriptorKind NAMESPACE = DescriptorKind::NAMESPACE;
inline constexpr DescriptorKind TERM = DescriptorKind::TERM;

// One declaration proposed by a rule.
struct Candidate {
  Node identifier;  // its text becomes the name, its span the selection
  DescriptorKind kind = TERM;
  // Extra source-spelled qualification for this candidate only (a Go receiver,
  // an out-of-line C++ scope). Non-empty values end with their own ".".
  std::string qualifier_prefix;
};

// What a recognised node contributes.
struct RuleOutcome {
  // Zero or one candidate; only the first is read.
  std::vector<Candidate> candidates;
  // The candidate is a package/namespace header without a body: it qualifies
  // and parents the siblings that follow instead of opening a scope. Read only
  // when there is a candidate.
  bool is_header = false;
  // For context-only nodes without a candidate (a Swift extension, a Rust
  // impl): appended to the qualification of the node's children. Non-empty
  // values end with ".". Read only when there is no candidate.
  std::string qualifier_extension;
};

using Rule = std::optional<RuleOutcome> (*)(const Node& node, std::string_view source);

// An immutable set of node-type names (declare as a static std::array).
using TypeSet = std::span<const std::string_view>;
bool contains(TypeSet types, std::string_view type);
bool contains(std::initializer_list<std::string_view> types, std::string_view type);

// ---------------------------------------------------------------------------
// Toolkit

// Present, not an "ERROR" node and not a missing node.
bool is_valid_identifier(const Node& node);

// The words no declaration of a language can be named. Identifier node types
// in free_identifier_types and declarations of free_declaration_types may
// spell any of them; ignore_case compares the words without ASCII case.
struct ReservedWords {
  std::string_view language;
  std::span<const std::string_view> words;
  bool ignore_case = false;
  TypeSet free_identifier_types;
  TypeSet free_declaration_types;
};
// One entry per language of FACTORIES, in table order.
extern const std::span<const ReservedWords> RESERVED_WORDS;

// True when `name`, the text of `identifier` proposed for `declaration`, is a
// word `language` reserves there: a syntax error made it look like a name.
bool is_reserved_name(std::string_view language, const Node& declaration, const Node& identifier,
                      std::string_view name);

// The first direct child (named or anonymous) whose type is in `types`; null
// when none.
Node child_of_type(const Node& node, TypeSet types);
Node child_of_type(const Node& node, std::initializer_list<std::string_view> types);

// Every direct child that `node` reports under `field_name`, in child order.
std::vector<Node> field_children(const Node& node, std::string_view field_name);

// A candidate when `identifier` is a valid identifier, else nullopt.
std::optional<Candidate> candidate(const Node& identifier, DescriptorKind kind,
                                   std::string qualifier_prefix = {});

// The outcome holding `c` alone (not a header, no extension); nullopt when `c`
// is nullopt.
std::optional<RuleOutcome> outcome(std::optional<Candidate> c);
// The same with is_header set.
std::optional<RuleOutcome> header_outcome(std::optional<Candidate> c);
// An outcome without a candidate that extends the children's qualification.
RuleOutcome extension_outcome(std::string qualifier_extension);

// outcome(candidate(node.child_by_field(field_name), kind)).
std::optional<RuleOutcome> simple(const Node& node, std::string_view field_name, DescriptorKind kind);

// Strict UTF-8 text of the node's bytes; throws UnicodeDecodeError.
std::string text(std::string_view source, const Node& node);

// All six values taken from the node itself.
Span node_span(const Node& node);

// The declaration inside a wrapper of `language` (python decorated_definition,
// ECMAScript export_statement, C++ template_declaration); null when `node` is
// not a wrapper or the wrapper holds no declaration.
Node unwrap(std::string_view language, const Node& node);

// ---------------------------------------------------------------------------
// Dispatch

struct DispatchEntry {
  std::string_view language;
  Rule rule;
};
// One entry per language of FACTORIES, in table order; tsx shares typescript's rule.
extern const std::array<DispatchEntry, 17> DISPATCH;
// The rule of `language`, nullptr when it has none.
Rule rule_for(std::string_view language);

// The declaration walk over a parsed tree: symbols in document order.
std::vector<SyntaxSymbol> walk_declarations(std::string_view language, const Node& root,
                                            std::string_view source, std::string_view file_path,
                                            std::string_view file_hash);
// The same walk with an explicit rule (nullptr: none) in place of the table's.
std::vector<SyntaxSymbol> walk_declarations_with(Rule rule, std::string_view language,
                                                 const Node& root, std::string_view source,
                                                 std::string_view file_path,
                                                 std::string_view file_hash);

// ---------------------------------------------------------------------------
// Rules, one file each (rules_<language>.cpp; ECMAScript in rules_ecmascript.cpp)

std::optional<RuleOutcome> rule_python(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_javascript(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_typescript(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_java(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_kotlin(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_swift(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_go(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_ruby(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_rust(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_c(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_cpp(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_csharp(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_php(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_scala(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_bash(const Node& node, std::string_view source);
std::optional<RuleOutcome> rule_sql(const Node& node, std::string_view source);

}  // namespace vorlan::syntax::detail
