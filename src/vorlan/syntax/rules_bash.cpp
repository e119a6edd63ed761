// Declarations of shell scripts: functions only.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

std::optional<RuleOutcome> rule_bash(const Node& node, std::string_view /*source*/) {
  if (node.type() == "function_definition") return simple(node, "name", METHOD);
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
