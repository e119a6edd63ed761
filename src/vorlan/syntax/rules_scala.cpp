// Declarations of Scala sources: classes, traits, objects, type definitions,
// functions, package clauses and lambda-valued value definitions.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

std::optional<RuleOutcome> rule_scala(const Node& node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (contains({"class_definition", "trait_definition", "object_definition", "type_definition",
                "package_object"},
               type)) {
    return simple(node, "name", TYPE);
  }
  if (type == "function_definition" || type == "function_declaration") return simple(node, "name", METHOD);
  if (type == "package_clause") {
    std::optional<Candidate> c = candidate(node.child_by_field("name"), NAMESPACE);
    if (!c) return std::nullopt;
    // Without a body the clause qualifies the siblings after it; chained
    // clauses thereby join their names.
    if (!node.child_by_field("body")) return header_outcome(std::move(c));
    return outcome(std::move(c));
  }
  if (type == "val_definition") {
    Node pattern = node.child_by_field("pattern");
    Node value = node.child_by_field("value");
    if (!pattern || pattern.type() != "identifier") return std::nullopt;
    if (!value || value.type() != "lambda_expression") return std::nullopt;
    return outcome(candidate(pattern, METHOD));
  }
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
