// Declarations of C# sources: types, methods and local functions, namespaces
// (a file-scoped namespace is a header for the declarations after it), the
// alias of a using directive, and variables initialised with a lambda or an
// anonymous method.
#include <array>

#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

namespace {

constexpr std::array<std::string_view, 6> CS_TYPE_DECLARATIONS = {
    "class_declaration",  "struct_declaration", "enum_declaration",
    "interface_declaration", "record_declaration", "delegate_declaration"};
constexpr std::array<std::string_view, 4> CS_METHOD_DECLARATIONS = {
    "method_declaration", "constructor_declaration", "destructor_declaration", "local_function_statement"};
constexpr std::array<std::string_view, 2> CS_CALLABLE_VALUES = {"lambda_expression",
                                                                "anonymous_method_expression"};

// `Func<int, int> square = x => x * x;` declares the method square: the value
// is the declarator's first child without a field name that is a lambda or an
// anonymous method.
std::optional<RuleOutcome> callable_variable(const Node& node) {
  Node name = node.child_by_field("name");
  if (!name) return std::nullopt;
  for (const auto& [child, field] : node.children_with_fields()) {
    if (field.empty() && contains(CS_CALLABLE_VALUES, child.type()))
      return outcome(candidate(name, METHOD));
  }
  return std::nullopt;
}

}  // namespace

std::optional<RuleOutcome> rule_csharp(const Node& node, std::string_view) {
  std::string_view type = node.type();
  if (contains(CS_TYPE_DECLARATIONS, type)) return simple(node, "name", TYPE);
  if (contains(CS_METHOD_DECLARATIONS, type)) return simple(node, "name", METHOD);
  if (type == "namespace_declaration") return simple(node, "name", NAMESPACE);
  if (type == "file_scoped_namespace_declaration")
    return header_outcome(candidate(node.child_by_field("name"), NAMESPACE));
  // Only the alias form (using IO = System.IO;) has a name.
  if (type == "using_directive") return simple(node, "name", TERM);
  if (type == "variable_declarator") return callable_variable(node);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
