// Declarations of Go sources: the package header, types, functions, methods
// (qualified by their receiver's type name), interface methods and variables
// bound to a single function literal.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

constexpr std::array<std::string_view, 1> PACKAGE_NAME_TYPES = {"package_identifier"};
constexpr std::array<std::string_view, 1> RECEIVER_PARAMETER_TYPES = {"parameter_declaration"};
constexpr std::array<std::string_view, 1> RECEIVER_TYPE_NAME_TYPES = {"type_identifier"};

// "T." for a receiver of type T or *T; empty for any other receiver shape
// (generic instantiations, parenthesised types, a malformed receiver).
std::string receiver_prefix(const Node& method, std::string_view source) {
  Node receiver = method.child_by_field("receiver");
  if (!receiver) return {};
  Node parameter = child_of_type(receiver, RECEIVER_PARAMETER_TYPES);
  if (!parameter) return {};
  Node type = parameter.child_by_field("type");
  if (!type) return {};
  if (type.type() == "pointer_type") {
    type = child_of_type(type, RECEIVER_TYPE_NAME_TYPES);
    if (!type) return {};
  }
  if (type.type() != "type_identifier") return {};
  return text(source, type) + ".";
}

// The sole child of an expression list, when it has exactly one child of the
// given type (a list of two has a separator child as well).
Node sole_child(const Node& list, std::string_view type) {
  if (!list || list.type() != "expression_list" || list.child_count() != 1) return Node();
  std::vector<Node> children = list.children();
  if (children[0].type() != type) return Node();
  return children[0];
}

std::optional<RuleOutcome> var_spec(const Node& node) {
  std::vector<Node> names = field_children(node, "name");
  Node value = node.child_by_field("value");
  if (names.size() != 1 || names[0].type() != "identifier" || !value) return std::nullopt;
  if (!sole_child(value, "func_literal")) return std::nullopt;
  return outcome(candidate(names[0], METHOD));
}

std::optional<RuleOutcome> short_var_declaration(const Node& node) {
  Node name = sole_child(node.child_by_field("left"), "identifier");
  if (!name) return std::nullopt;
  if (!sole_child(node.child_by_field("right"), "func_literal")) return std::nullopt;
  return outcome(candidate(name, METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_go(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "package_clause") {
    return header_outcome(candidate(child_of_type(node, PACKAGE_NAME_TYPES), NAMESPACE));
  }
  if (type == "type_spec" || type == "type_alias") return simple(node, "name", TYPE);
  if (type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "method_declaration") {
    Node name = node.child_by_field("name");
    if (!is_valid_identifier(name)) return std::nullopt;
    return outcome(candidate(name, METHOD, receiver_prefix(node, source)));
  }
  if (type == "method_elem") return simple(node, "name", METHOD);
  if (type == "var_spec") return var_spec(node);
  if (type == "short_var_declaration") return short_var_declaration(node);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
