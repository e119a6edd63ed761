// Declarations of Python sources: classes, functions (methods wherever they
// stand), type aliases and names bound to a lambda.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

std::optional<RuleOutcome> rule_python(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type == "class_definition") return simple(node, "name", TYPE);
  if (type == "function_definition") return simple(node, "name", METHOD);
  if (type == "type_alias_statement") {
    Node left = node.child_by_field("left");
    // `type X[T] = ...` wraps the name in a "type" node.
    if (left.type() == "type" && left.child_count() > 0) {
      left = Node(ts_node_child(left.raw(), 0));
    }
    return outcome(candidate(left, TYPE));
  }
  if (type == "assignment") {
    const Node left = node.child_by_field("left");
    const Node right = node.child_by_field("right");
    if (left.type() != "identifier" || right.type() != "lambda") return std::nullopt;
    return outcome(candidate(left, METHOD));
  }
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
