// The rule toolkit, wrapper unwrapping and the rule table.
#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

// Linear scan with exact, case-sensitive comparison; an empty set gives false.
bool contains(TypeSet types, std::string_view type) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

// The view borrows the list's backing array, which lives only until the caller's full expression
// ends, so it must not be kept past this call.
bool contains(std::initializer_list<std::string_view> types, std::string_view type) {
  return contains(TypeSet(types.begin(), types.size()), type);
}

// Tests only the node itself: an identifier with an error below it still passes, which is why
// sql_declaration asks has_error() first.
bool is_valid_identifier(const Node& node) {
  return !node.is_null() && !node.is_error() && !node.is_missing();
}

// Looks at direct children only and returns the first match in source order. A null or childless
// node gives the null node.
Node child_of_type(const Node& node, TypeSet types) {
  for (const Node& child : node.children()) {
    if (contains(types, child.type())) return child;
  }
  return Node();
}

Node child_of_type(const Node& node, std::initializer_list<std::string_view> types) {
  return child_of_type(node, TypeSet(types.begin(), types.size()));
}

// child_by_field() stops at the first child of a repeated field; this keeps them all, in source
// order.
std::vector<Node> field_children(const Node& node, std::string_view field_name) {
  std::vector<Node> out;
  for (const auto& [child, field] : node.children_with_fields()) {
    if (field == field_name) out.push_back(child);
  }
  return out;
}

// An unusable identifier becomes nullopt, which outcome() passes on, so the walker emits no row
// but still descends into the node's children.
std::optional<Candidate> candidate(const Node& identifier, DescriptorKind kind,
                                   std::string qualifier_prefix) {
  if (!is_valid_identifier(identifier)) return std::nullopt;
  return Candidate{identifier, kind, std::move(qualifier_prefix)};
}

std::optional<RuleOutcome> outcome(std::optional<Candidate> c) {
  if (!c) return std::nullopt;
  RuleOutcome out;
  out.candidates.push_back(std::move(*c));
  return out;
}

std::optional<RuleOutcome> header_outcome(std::optional<Candidate> c) {
  std::optional<RuleOutcome> out = outcome(std::move(c));
  if (out) out->is_header = true;
  return out;
}

// With no candidates the walker emits no row and appends this text to the prefix as it stands, so
// it must end with ".": "A." plus "B." qualifies a member f as "A.B.f".
RuleOutcome extension_outcome(std::string qualifier_extension) {
  RuleOutcome out;
  out.qualifier_extension = std::move(qualifier_extension);
  return out;
}

std::optional<RuleOutcome> simple(const Node& node, std::string_view field_name, DescriptorKind kind) {
  return outcome(candidate(node.child_by_field(field_name), kind));
}

namespace {

// What a C++ template_declaration can wrap.
constexpr std::array<std::string_view, 7> CPP_TEMPLATE_INNER = {
    "class_specifier", "function_definition", "declaration",   "alias_declaration",
    "struct_specifier", "union_specifier",    "enum_specifier"};

// The wrapper type of a language and the field holding the wrapped declaration.
struct UnwrapField {
  std::string_view language;
  std::string_view wrapper;
  std::string_view field;
};
// One row per language: unwrap() stops at the first row whose language matches, so a second one
// would never be reached.
constexpr std::array<UnwrapField, 4> UNWRAP_FIELD = {{
    {"python", "decorated_definition", "definition"},
    {"javascript", "export_statement", "declaration"},
    {"typescript", "export_statement", "declaration"},
    {"tsx", "export_statement", "declaration"},
}};

}  // namespace

// Peels one layer per call; the walker repeats it until it gets the null node. An export_statement
// without a declaration field also gives null and is then handled as an ordinary node.
Node unwrap(std::string_view language, const Node& node) {
  for (const UnwrapField& entry : UNWRAP_FIELD) {
    if (entry.language == language) {
      if (node.type() == entry.wrapper) return node.child_by_field(entry.field);
      break;
    }
  }
  if (language == "cpp" && node.type() == "template_declaration") {
    return child_of_type(node, CPP_TEMPLATE_INNER);
  }
  return Node();
}

const std::array<DispatchEntry, 17> DISPATCH = {{
    {"python", rule_python},
    {"javascript", rule_javascript},
    {"typescript", rule_typescript},
    {"tsx", rule_typescript},
    {"java", rule_java},
    {"kotlin", rule_kotlin},
    {"swift", rule_swift},
    {"go", rule_go},
    {"ruby", rule_ruby},
    {"rust", rule_rust},
    {"c", rule_c},
    {"cpp", rule_cpp},
    {"csharp", rule_csharp},
    {"php", rule_php},
    {"scala", rule_scala},
    {"bash", rule_bash},
    {"sql", rule_sql},
}};

// For an unknown language the null rule makes the walker visit the tree without emitting rows.
Rule rule_for(std::string_view language) {
  for (const DispatchEntry& entry : DISPATCH) {
    if (entry.language == language) return entry.rule;
  }
  return nullptr;
}

}  // namespace vorlan::syntax::detail
