// Declarations of C sources: named structs, unions and enums, functions and
// typedef names. Variables, enumerators and macros declare nothing.
#include <array>

#include "vorlan/syntax/rules.hpp"
#include "vorlan/syntax/rules_cfamily.hpp"

namespace vorlan::syntax::detail {

namespace {
constexpr std::array<std::string_view, 3> C_SPECIFIER_TYPES = {"struct_specifier", "union_specifier",
                                                               "enum_specifier"};
constexpr std::array<std::string_view, 3> C_DECLARATOR_OWNERS = {"declaration", "function_definition",
                                                                 "type_definition"};
}  // namespace

std::optional<RuleOutcome> rule_c(const Node& node, std::string_view source) {
  std::string_view type = node.type();
  if (contains(C_SPECIFIER_TYPES, type)) return c_specifier_rule(node);
  if (contains(C_DECLARATOR_OWNERS, type)) return c_declarator_owner_rule(node, source);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
