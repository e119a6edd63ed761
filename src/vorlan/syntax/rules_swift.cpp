// Declarations of Swift sources: classes, structures, enumerations and actors,
// protocols, type aliases, associated types, functions, protocol method
// requirements and closure-valued properties. An extension emits no row; it
// qualifies its members with the extended type's name.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

constexpr std::array<std::string_view, 1> TYPE_NAME_TYPES = {"type_identifier"};
constexpr std::array<std::string_view, 2> PROPERTY_NAME_TYPES = {"bound_identifier", "simple_identifier"};

// The name of a type declaration or extension. Of a dotted or generic
// "user_type" only the first type name counts.
Node type_name(const Node& node) {
  Node name = node.child_by_field("name");
  if (name && name.type() == "user_type") return child_of_type(name, TYPE_NAME_TYPES);
  return name;
}

std::optional<RuleOutcome> class_declaration(const Node& node, std::string_view source) {
  Node kind = node.child_by_field("declaration_kind");
  const std::string keyword = kind ? text(source, kind) : std::string();
  Node name = type_name(node);
  if (keyword == "extension") {
    if (!is_valid_identifier(name)) return std::nullopt;
    return extension_outcome(text(source, name) + ".");
  }
  return outcome(candidate(name, TYPE));
}

std::optional<RuleOutcome> property_declaration(const Node& node) {
  Node name = node.child_by_field("name");
  Node value = node.child_by_field("value");
  if (!name || !value || value.type() != "lambda_literal") return std::nullopt;
  Node identifier;
  if (name.type() == "pattern") {
    identifier = child_of_type(name, PROPERTY_NAME_TYPES);
    if (!identifier) return std::nullopt;
  } else if (!contains(PROPERTY_NAME_TYPES, name.type())) {
    identifier = child_of_type(name, PROPERTY_NAME_TYPES);
    if (!identifier) identifier = name;
  } else {
    identifier = name;
  }
  return outcome(candidate(identifier, METHOD));
}

}  // namespace

std::optional<RuleOutcome> rule_swift(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class_declaration") return class_declaration(node, source);
  if (contains({"protocol_declaration", "typealias_declaration", "associatedtype_declaration"}, type)) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_declaration" || type == "protocol_function_declaration") {
    return simple(node, "name", METHOD);
  }
  if (type == "property_declaration") return property_declaration(node);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
