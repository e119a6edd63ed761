// Declarations of Java sources: types, methods, the package header and modules.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

// Node types that can name a package declaration.
constexpr std::array<std::string_view, 2> JAVA_HEADER_NAME_TYPES = {"identifier", "scoped_identifier"};

}  // namespace

std::optional<RuleOutcome> rule_java(const Node& node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (contains({"class_declaration", "interface_declaration", "enum_declaration", "record_declaration",
                "annotation_type_declaration"},
               type)) {
    return simple(node, "name", TYPE);
  }
  if (contains({"method_declaration", "constructor_declaration", "compact_constructor_declaration",
                "annotation_type_element_declaration"},
               type)) {
    return simple(node, "name", METHOD);
  }
  if (type == "package_declaration") {
    // The package has no body: it qualifies and parents the rest of the file.
    return header_outcome(candidate(child_of_type(node, JAVA_HEADER_NAME_TYPES), NAMESPACE));
  }
  if (type == "module_declaration") return simple(node, "name", NAMESPACE);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
