// Declarations of PHP sources: classes, interfaces, traits and enums,
// functions and methods, namespaces, and plain variables assigned an
// anonymous or arrow function.
#include <array>

#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

namespace {

constexpr std::array<std::string_view, 4> PHP_TYPE_DECLARATIONS = {"class_declaration", "interface_declaration",
                                                                   "trait_declaration", "enum_declaration"};
constexpr std::array<std::string_view, 2> PHP_METHOD_DECLARATIONS = {"function_definition", "method_declaration"};
constexpr std::array<std::string_view, 2> PHP_CALLABLE_VALUES = {"anonymous_function", "arrow_function"};
constexpr std::array<std::string_view, 1> NAME = {"name"};

// A namespace is named by the first segment of its name: namespace App\Models
// declares App. Without a body it is a header for the statements after it.
std::optional<RuleOutcome> namespace_rule(const Node& node) {
  Node name = node.child_by_field("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  Node identifier = child_of_type(name, NAME);
  if (!identifier) identifier = name;
  auto c = candidate(identifier, NAMESPACE);
  if (node.child_by_field("body")) return outcome(std::move(c));
  return header_outcome(std::move(c));
}

// `$double = fn($x) => $x * 2;` declares the method double (the variable's
// name without its dollar sign). Assignments to properties or array elements
// declare nothing.
std::optional<RuleOutcome> callable_assignment(const Node& node) {
  Node left = node.child_by_field("left");
  Node right = node.child_by_field("right");
  if (!left || left.type() != "variable_name") return std::nullopt;
  if (!right || !contains(PHP_CALLABLE_VALUES, right.type())) return std::nullopt;
  return outcome(candidate(child_of_type(left, NAME), METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_php(const Node& node, std::string_view) {
  std::string_view type = node.type();
  if (contains(PHP_TYPE_DECLARATIONS, type)) return simple(node, "name", TYPE);
  if (contains(PHP_METHOD_DECLARATIONS, type)) return simple(node, "name", METHOD);
  if (type == "namespace_definition") return namespace_rule(node);
  if (type == "assignment_expression") return callable_assignment(node);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
