// The symbol vocabulary shared by the syntax baseline, SCIP readers and search.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlan::sqlite {
class Connection;
}

namespace vorlan::symbols {

// Kinds of declarations. The text forms are stored in every syntax row and
// hashed into every syntax id: never change them.
enum class DescriptorKind { TYPE, METHOD, TERM, NAMESPACE, META };

// "type", "method", "term", "namespace", "meta".
std::string_view to_text(DescriptorKind kind) noexcept;
// The member whose text is `text`; throws InvalidArgumentError for any other text.
DescriptorKind descriptor_kind_from_text(std::string_view text);

// One symbol that a name may denote: its id (a SCIP symbol string, or a syntax
// id for syntax declarations), its dotted path ("pkg.Class.method") and kind.
// Candidates are values: they hash and compare by all three fields.
struct Candidate {
  std::string symbol;
  std::string dotted_path;
  DescriptorKind kind = DescriptorKind::TERM;

  bool operator==(const Candidate&) const = default;
};

// Names to the candidates they denote, iterated in the order names were first
// added; each name's candidates keep the order they were appended in.
class NameMap {
 public:
  using Entry = std::pair<std::string, std::vector<Candidate>>;

  // Appends `c` to the list of `name`, creating the list the first time.
  void append(std::string_view name, Candidate c);
  // The candidates of `name`, or null when it is no key.
  const std::vector<Candidate>* find(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One descriptor of a SCIP symbol ("Foo#" is the type Foo).
struct ScipDescriptor {
  enum class Suffix { Namespace, Type, Term, Method, TypeParameter, Parameter, Meta, Macro };
  std::string name;
  Suffix suffix = Suffix::Term;
  bool operator==(const ScipDescriptor&) const = default;
};

// The descriptors of a global SCIP symbol string ("scheme manager package
// version descriptors..."), or none for a local symbol or a string that does
// not follow the symbol grammar.
std::optional<std::vector<ScipDescriptor>> parse_scip_descriptors(std::string_view symbol);

// The candidate a global SCIP symbol string stands for: its descriptor names
// joined with "." and the kind of its last descriptor (a macro counts as a
// method). None for local symbols, unparsable strings, and symbols naming a
// parameter or type parameter.
std::optional<Candidate> scip_candidate(std::string_view symbol);

// The name map of a snapshot's SCIP symbols: every global_symbols row (in id
// order) whose symbol has a candidate, under its display name, or under the
// name of its last descriptor when the display name is NULL or empty. Database
// errors (no global_symbols table included) propagate as sqlite::SqliteError.
NameMap name_map(sqlite::Connection& conn);

struct SuffixMatchOptions {
  bool case_sensitive = true;
};

// The candidates of `map`, in the map's order, whose dotted path is the dotted
// `query` or ends with "." followed by it: "loader.Config.load" matches
// "Config.load" and "load" but not "fig.load". Without case_sensitive both
// sides are compared after Unicode lowercase mapping.
std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query,
                                             SuffixMatchOptions options = {});

// The file name of the connection's main database (third column of the first
// row of "PRAGMA database_list"); empty for an in-memory or temporary database.
std::string db_path(sqlite::Connection& conn);

}  // namespace vorlan::symbols

template <>
struct std::hash<vorlan::symbols::Candidate> {
  std::size_t operator()(const vorlan::symbols::Candidate& c) const noexcept;
};
