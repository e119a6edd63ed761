// Declarations of JavaScript, TypeScript and TSX sources.
//
// A variable, class field, object pair or public field declares a function
// only when its value is a function expression, an arrow function or a
// generator function; a named function expression is also a declaration of
// its own when the walk reaches it.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

namespace {

constexpr std::array<std::string_view, 3> JS_CALLABLE_VALUES = {
    "function_expression", "arrow_function", "generator_function"};

bool is_callable_value(const Node& node) { return contains(JS_CALLABLE_VALUES, node.type()); }

}  // namespace

std::optional<RuleOutcome> rule_javascript(const Node& node, std::string_view) {
  const std::string_view type = node.type();
  if (type == "class_declaration" || type == "function_declaration" ||
      type == "generator_function_declaration") {
    return simple(node, "name", type == "class_declaration" ? TYPE : METHOD);
  }
  if (type == "class" || type == "function_expression" || type == "generator_function") {
    return outcome(candidate(node.child_by_field("name"), type == "class" ? TYPE : METHOD));
  }
  if (type == "method_definition") return simple(node, "name", METHOD);
  if (type == "variable_declarator") {
    const Node name = node.child_by_field("name");
    if (name.type() != "identifier" || !is_callable_value(node.child_by_field("value"))) {
      return std::nullopt;
    }
    return outcome(candidate(name, METHOD));
  }
  if (type == "field_definition") {
    const Node property = node.child_by_field("property");
    if (property.is_null() || !is_callable_value(node.child_by_field("value"))) return std::nullopt;
    return outcome(candidate(property, METHOD));
  }
  if (type == "pair") {
    const Node key = node.child_by_field("key");
    const std::string_view key_type = key.type();
    if ((key_type != "property_identifier" && key_type != "string") ||
        !is_callable_value(node.child_by_field("value"))) {
      return std::nullopt;
    }
    return outcome(candidate(key, METHOD));
  }
  return std::nullopt;
}

std::optional<RuleOutcome> rule_typescript(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "abstract_class_declaration" || type == "interface_declaration" ||
      type == "type_alias_declaration" || type == "enum_declaration") {
    return simple(node, "name", TYPE);
  }
  if (type == "internal_module" || type == "module") return simple(node, "name", NAMESPACE);
  if (type == "function_signature" || type == "method_signature" ||
      type == "abstract_method_signature") {
    return simple(node, "name", METHOD);
  }
  if (type == "public_field_definition") {
    const Node name = node.child_by_field("name");
    if (name.is_null() || !is_callable_value(node.child_by_field("value"))) return std::nullopt;
    return outcome(candidate(name, METHOD));
  }
  return rule_javascript(node, source);
}

}  // namespace vorlan::syntax::detail
