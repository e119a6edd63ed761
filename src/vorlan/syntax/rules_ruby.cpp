// Declarations of Ruby sources: classes and modules (with their explicit scope
// spelled into the qualification), methods, aliases and lambda-bound locals.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

// A class or module declared as A::B::C is named C; the scope text "A::B" is
// kept verbatim, followed by ".", as the candidate's own prefix.
std::optional<RuleOutcome> class_or_module(const Node& node, std::string_view source) {
  Node name = node.child_by_field("name");
  if (name && name.type() == "scope_resolution") {
    Node scope = name.child_by_field("scope");
    std::string prefix = scope ? text(source, scope) + "." : std::string();
    return outcome(candidate(name.child_by_field("name"), TYPE, std::move(prefix)));
  }
  return outcome(candidate(name, TYPE));
}

}  // namespace

std::optional<RuleOutcome> rule_ruby(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class" || type == "module") return class_or_module(node, source);
  if (type == "method" || type == "singleton_method") return simple(node, "name", METHOD);
  if (type == "alias") return simple(node, "name", METHOD);
  // class << self: its methods count as members of the enclosing class.
  if (type == "singleton_class") return RuleOutcome{};
  if (type == "assignment") {
    Node left = node.child_by_field("left");
    Node right = node.child_by_field("right");
    if (!left || left.type() != "identifier" || !right || right.type() != "lambda") return std::nullopt;
    return outcome(candidate(left, METHOD));
  }
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
