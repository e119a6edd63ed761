#include "vorlan/syntax/rules_cfamily.hpp"

#include <array>

namespace vorlan::syntax::detail {

namespace {

// Wrappers that change nothing about what is declared.
constexpr std::array<std::string_view, 2> TRANSPARENT_WRAPPERS = {"parenthesized_declarator",
                                                                  "attributed_declarator"};
constexpr std::array<std::string_view, 1> FUNCTION_WRAPPERS = {"function_declarator"};
constexpr std::array<std::string_view, 3> VARIABLE_WRAPPERS = {"pointer_declarator", "array_declarator",
                                                               "reference_declarator"};
constexpr std::array<std::string_view, 1> QUALIFIED_LEAF_TYPES = {"qualified_identifier"};
// Children of a parenthesized declarator that stand beside the declarator it
// wraps: the parentheses, a calling convention such as __stdcall, and a
// comment, which may stand anywhere.
constexpr std::array<std::string_view, 4> NOT_A_DECLARATOR = {"(", ")", "ms_call_modifier", "comment"};

// The next step down a pointer, array or reference declarator. The reference
// declarator of the C++ grammar gives its inner declarator no field name, so
// without the field the first named child that is not a comment is the inner
// declarator.
Node variable_inner(const Node& node) {
  Node inner = node.child_by_field("declarator");
  if (inner) return inner;
  for (const Node& child : node.children())
    if (child.is_named() && child.type() != "comment") return child;
  return Node();
}

}  // namespace

std::pair<Node, std::string> flatten_qualified_name(const Node& node, std::string_view source) {
  Node current = node;
  std::string prefix;
  while (current && contains(QUALIFIED_LEAF_TYPES, current.type())) {
    Node scope = current.child_by_field("scope");
    Node name = current.child_by_field("name");
    if (!scope || !name) break;
    prefix += text(source, scope);
    prefix += '.';
    current = name;
  }
  return {current, std::move(prefix)};
}

Node declarator_inner(const Node& node) {
  Node inner = node.child_by_field("declarator");
  if (inner) return inner;
  for (const Node& child : node.children())
    if (!contains(NOT_A_DECLARATOR, child.type())) return child;
  return Node();
}

std::optional<DeclaratorName> c_family_declarator_walk(const Node& declarator, std::string_view source,
                                                       bool is_typedef) {
  enum class Op { none, function, variable };
  Node node = declarator;
  Op first_op = Op::none;  // the operator nearest the name wins: each one overwrites it
  for (;;) {
    if (!node) return std::nullopt;
    std::string_view type = node.type();
    if (contains(TRANSPARENT_WRAPPERS, type)) {
      node = declarator_inner(node);
    } else if (contains(FUNCTION_WRAPPERS, type)) {
      first_op = Op::function;
      node = node.child_by_field("declarator");
    } else if (contains(VARIABLE_WRAPPERS, type)) {
      first_op = Op::variable;
      node = variable_inner(node);
    } else {
      break;
    }
  }
  auto [leaf, prefix] = flatten_qualified_name(node, source);
  if (!is_valid_identifier(leaf)) return std::nullopt;
  if (is_typedef) return DeclaratorName{leaf, std::move(prefix), TYPE};
  if (first_op == Op::function) return DeclaratorName{leaf, std::move(prefix), METHOD};
  return std::nullopt;
}

std::optional<RuleOutcome> c_specifier_rule(const Node& node) {
  Node name = node.child_by_field("name");
  if (!is_valid_identifier(name)) return std::nullopt;
  if (!node.child_by_field("body")) {
    // A body-less specifier that is the type of a declaration with a
    // declarator only uses the type (struct S *p; struct S make(void);).
    Node parent = node.parent();
    if (parent && parent.type() == "declaration" && parent.child_by_field("declarator"))
      return std::nullopt;
  }
  return outcome(candidate(name, TYPE));
}

std::optional<RuleOutcome> c_declarator_owner_rule(const Node& node, std::string_view source) {
  // Only the first declarator counts: `int a, f(void);` declares nothing here.
  Node declarator = node.child_by_field("declarator");
  if (!declarator) return std::nullopt;
  if (declarator.type() == "ms_call_modifier") {
    // The C grammar files a calling convention written before the declarator
    // (`void __stdcall f(int);`) under the same field; the declarator is the
    // next child in that field.
    declarator = Node();
    for (const auto& [child, field] : node.children_with_fields()) {
      if (field == "declarator" && child.type() != "ms_call_modifier") {
        declarator = child;
        break;
      }
    }
    if (!declarator) return std::nullopt;
  }
  auto found = c_family_declarator_walk(declarator, source, node.type() == "type_definition");
  if (!found) return std::nullopt;
  return outcome(candidate(found->leaf, found->kind, std::move(found->prefix)));
}

}  // namespace vorlan::syntax::detail
