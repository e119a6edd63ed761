// Declarations of Rust sources: types, traits, functions, modules and
// closure-bound lets. An impl block emits no row; it qualifies its items with
// the implementing type as spelled in the source.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

std::optional<RuleOutcome> rule_rust(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (contains({"struct_item", "enum_item", "union_item", "trait_item", "type_item", "associated_type"},
               type)) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_item" || type == "function_signature_item") return simple(node, "name", METHOD);
  if (type == "mod_item") return simple(node, "name", NAMESPACE);
  if (type == "impl_item") {
    // Trait and inherent impls alike: only the implementing type qualifies.
    Node target = node.child_by_field("type");
    if (!is_valid_identifier(target)) return std::nullopt;
    return extension_outcome(text(source, target) + ".");
  }
  if (type == "let_declaration") {
    Node pattern = node.child_by_field("pattern");
    Node value = node.child_by_field("value");
    if (!pattern || pattern.type() != "identifier") return std::nullopt;
    if (!value || value.type() != "closure_expression") return std::nullopt;
    return outcome(candidate(pattern, METHOD));
  }
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
