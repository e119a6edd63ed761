// The grammar of SCIP symbol strings:
//
//   <scheme> ' ' <manager> ' ' <package-name> ' ' <version> ' ' <descriptors>
//   'local ' <local-id>
//
// The four package components are separated by single blanks; a blank inside
// a component is written twice. Backticks quote descriptor names only, never
// a package component, so they are ordinary characters here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

struct ScipSymbol {
  std::string scheme;
  std::string manager;
  std::string name;         // the package name
  std::string version;
  std::string descriptors;  // the rest of the text, as written
  bool operator==(const ScipSymbol&) const = default;
};

// True for a document-local symbol ("local <id>").
bool is_local_scip_symbol(std::string_view symbol) noexcept;

// The components of a global symbol; none for a local symbol or when the
// scheme, manager or package name is not followed by its separating blank.
// The version may end the text (no descriptors). Placeholders (".") are
// returned as written.
std::optional<ScipSymbol> parse_scip_symbol(std::string_view symbol);

}  // namespace vorlan
