// Declarations of C++ sources: what C declares, plus classes, member
// functions, namespaces, namespace aliases and alias declarations. Template
// declarations reach the rule already unwrapped, so templates are recognised
// under their plain names. Variables, enumerators, macros and lambdas stored
// in variables declare nothing.
#include <array>

#include "vorlan/syntax/rules.hpp"
#include "vorlan/syntax/rules_cfamily.hpp"

namespace vorlan::syntax::detail {

namespace {
constexpr std::array<std::string_view, 4> CPP_SPECIFIER_TYPES = {"struct_specifier", "union_specifier",
                                                                 "enum_specifier", "class_specifier"};
constexpr std::array<std::string_view, 4> CPP_DECLARATOR_OWNERS = {"declaration", "function_definition",
                                                                   "type_definition", "field_declaration"};
}  // namespace

std::optional<RuleOutcome> rule_cpp(const Node& node, std::string_view source) {
  std::string_view type = node.type();
  if (contains(CPP_SPECIFIER_TYPES, type)) return c_specifier_rule(node);
  if (contains(CPP_DECLARATOR_OWNERS, type)) return c_declarator_owner_rule(node, source);
  if (type == "namespace_definition") {
    // The name is taken whole: `namespace a::b {}` is one namespace "a::b".
    // An anonymous namespace declares nothing, and its members are qualified
    // as if it were not there.
    if (auto c = candidate(node.child_by_field("name"), NAMESPACE)) return outcome(std::move(c));
    return RuleOutcome{};
  }
  if (type == "namespace_alias_definition") return simple(node, "name", NAMESPACE);
  if (type == "alias_declaration") return simple(node, "name", TYPE);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
