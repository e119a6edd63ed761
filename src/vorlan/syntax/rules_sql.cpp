// Declarations of SQL sources: the objects that create statements name.
// Every one is a TYPE, functions and schemas included; only the object's own
// name is used, never its schema or database qualifier.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {
namespace {

// Create statements whose declared object is written as an object reference.
constexpr std::array<std::string_view, 5> SQL_CREATE_WITH_TARGET = {
    "create_table", "create_view", "create_materialized_view", "create_function", "create_type"};
constexpr std::array<std::string_view, 1> OBJECT_REFERENCE_TYPES = {"object_reference"};
constexpr std::array<std::string_view, 1> SQL_IDENTIFIER_TYPES = {"identifier"};

// The grammar's "identifier" wraps the name token, so after a syntax error it
// can be an intact node around a missing token (zero width, empty text). Such a
// name is as unusable as a missing identifier itself.
std::optional<RuleOutcome> sql_declaration(const Node& identifier) {
  if (identifier && identifier.has_error()) return std::nullopt;
  return outcome(candidate(identifier, TYPE));
}

}  // namespace

std::optional<RuleOutcome> rule_sql(const Node& node, std::string_view /*source*/) {
  const std::string_view type = node.type();
  if (contains(SQL_CREATE_WITH_TARGET, type)) {
    Node reference = child_of_type(node, OBJECT_REFERENCE_TYPES);
    if (!reference) return std::nullopt;
    Node identifier = reference.child_by_field("name");
    if (!identifier) identifier = child_of_type(reference, SQL_IDENTIFIER_TYPES);
    return sql_declaration(identifier);
  }
  if (type == "create_schema") return sql_declaration(child_of_type(node, SQL_IDENTIFIER_TYPES));
  return std::nullopt;
}

}  // namespace vorlan::syntax::detail
