// Declarator reading shared by the C and C++ rules.
//
// In C and C++ the declared name sits at the innermost point of a declarator
// chain, and the operator nearest to it decides what is declared:
// `int *f(void)` is a function, `int (*f)(void)` a variable holding a function
// pointer, `int f[4]` an array. These functions read such chains, the
// qualification written in front of a C++ name (A::B::f), and the named
// struct/union/enum/class specifiers. They are pure functions of the node and
// the file's bytes; none of them throws for an absent or damaged node.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlan/syntax/rules.hpp"

namespace vorlan::syntax::detail {

// What a declarator chain declares.
struct DeclaratorName {
  Node leaf;           // the node whose text is the name (identifier, ~A, operator+, f<int>, ::g)
  std::string prefix;  // source-spelled scopes, each followed by "."; empty when unqualified
  DescriptorKind kind = METHOD;
};

// Splits a C++ qualified_identifier into its innermost name and the scopes in
// front of it, outermost first, each spelled as in the source and followed by
// ".". A qualified_identifier without a scope (::g) is itself the leaf. Any
// other node, and a null node, comes back unchanged with an empty prefix.
// Throws UnicodeDecodeError when a scope's bytes are not valid UTF-8.
std::pair<Node, std::string> flatten_qualified_name(const Node& node, std::string_view source);

// The declarator inside a parenthesized or attributed declarator: its
// "declarator" child, else its first child that is neither a parenthesis, a
// calling-convention keyword (`(__stdcall *cb)`) nor a comment. Null when
// there is none.
Node declarator_inner(const Node& node);

// Reads a declarator chain down to its name. A typedef names a TYPE whatever
// the chain; otherwise only a chain whose operator nearest the name is a
// function operator declares something (a METHOD). nullopt for variables,
// arrays, references, function pointers, initialised declarators and for a
// name that is absent, an ERROR node or a missing node.
std::optional<DeclaratorName> c_family_declarator_walk(const Node& declarator, std::string_view source,
                                                       bool is_typedef);

// A named struct, union, enum or C++ class specifier as a TYPE: always with a
// body; without one only when it is not the type of a declaration that has a
// declarator (`struct S;` counts, `struct S *p;` does not). The name is taken
// whole, never flattened. nullopt for an anonymous specifier.
std::optional<RuleOutcome> c_specifier_rule(const Node& node);

// A declaration, function definition, type definition or C++ field
// declaration: the candidate read from its first declarator, with the
// flattened C++ scope as qualifier prefix.
std::optional<RuleOutcome> c_declarator_owner_rule(const Node& node, std::string_view source);

}  // namespace vorlan::syntax::detail
