// Declarations of Kotlin sources: classes, objects, functions, companions,
// type aliases, the package header and lambda-valued properties.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

// Node types that can name a package header.
constexpr std::array<std::string_view, 2> KOTLIN_HEADER_NAME_TYPES = {"identifier",
                                                                      "qualified_identifier"};

// The initial value of a property. The pinned grammar gives the value no field
// name and places a lambda literal directly under the declaration, so fall back
// to that child when the field is absent.
Node property_value(const Node& node) {
  if (Node value = node.child_by_field("value")) return value;
  return child_of_type(node, {"lambda_literal"});
}

}  // namespace

std::optional<RuleOutcome> rule_kotlin(const Node& node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "object_declaration") return simple(node, "name", TYPE);
  if (type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "companion_object") {
    // An unnamed companion adds nothing: its members belong to the enclosing class.
    Node name = node.child_by_field("name");
    if (!is_valid_identifier(name)) return RuleOutcome{};
    return outcome(candidate(name, TYPE));
  }
  if (type == "type_alias") return simple(node, "type", TYPE);
  if (type == "package_header") {
    return header_outcome(candidate(child_of_type(node, KOTLIN_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "property_declaration") {
    Node variable = child_of_type(node, {"variable_declaration"});
    if (!variable) return std::nullopt;
    Node value = property_value(node);
    if (!value || value.type() != "lambda_literal") return std::nullopt;
    return outcome(candidate(child_of_type(variable, {"identifier"}), METHOD));
  }
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
