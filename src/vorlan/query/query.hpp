// The query layer: the read API over one published snapshot, which both
// front ends (the tool functions and the dashboard) answer navigation
// questions through. The outline of a file, the symbol at a position, its
// definitions and references, callers and callees, supertypes and subtypes. SCIP data answers where the file has SCIP coverage,
// the syntax baseline otherwise; where neither holds what a question needs,
// MissingDataError says which data is missing instead of an empty answer.
//
// Every function takes a connection the caller owns and only reads through it.
// Damaged SCIP data ends in occdecode::OccurrenceDecodeError and database
// failures in sqlite::SqliteError; nothing is turned into an empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/occdecode/occdecode.hpp"

namespace vorlan::query {

// The snapshot lacks the data a question needs (no SCIP data for the file, no
// type relationships, no call data). The text names what is missing; callers
// add how to get it.
VORLAN_DEFINE_ERROR(MissingDataError, Error);
// The question names nothing the snapshot knows (no symbol at a position, no
// symbol of that name, a file that is not indexed) or several things at once.
VORLAN_DEFINE_ERROR(NotFoundError, InvalidArgumentError);

using Range = occdecode::RangePositions;

struct Location {
  std::string path;
  Range range;
  bool definition = false;
  bool import = false;
  bool operator==(const Location&) const = default;
};

// What a symbol is, as far as the snapshot says.
struct SymbolInfo {
  std::string symbol;          // SCIP symbol string, "local N", or a syntax id
  std::string name;            // display name, else the last descriptor's name
  std::string qualified_name;  // dotted descriptor names
  std::string kind;            // the symbols module's kind text ("type", "method", ...)
  std::optional<std::string> scip_kind;  // SCIP's kind name ("Class", ...) when recorded
  bool operator==(const SymbolInfo&) const = default;
};

struct OutlineEntry {
  SymbolInfo info;
  std::optional<std::string> parent;  // symbol of the innermost enclosing entry
  Range range;                        // the whole declaration
  Range selection;                    // its name
};

struct Outline {
  std::string provider;  // "scip" or "syntax"
  std::string coverage;  // the file's syntax state, "unknown" without a row
  std::vector<OutlineEntry> entries;  // by start position, outer before inner
};

// The declarations of `path`: from SCIP when the file has SCIP outline
// coverage (or the snapshot carries SCIP data only), else from the syntax
// baseline. NotFoundError when the snapshot knows no such file.
Outline document_outline(sqlite::Connection& conn, std::string_view path);

// True when the snapshot has SCIP data for `path`.
bool has_scip_document(sqlite::Connection& conn, std::string_view path);

// The innermost SCIP occurrence at a zero-based position of `path` (end
// inclusive, so a cursor right after a name still hits it). MissingDataError
// when the file has no SCIP data; none when nothing is at the position.
std::optional<occdecode::ScipOccurrence> occurrence_at(sqlite::Connection& conn, std::string_view path,
                                                       std::int64_t line, std::int64_t character);

// Describes a SCIP symbol (global or local).
SymbolInfo describe(sqlite::Connection& conn, std::string_view symbol);

// Every occurrence of `symbol` in the snapshot, definitions only when asked.
// A local symbol is looked for in `path` alone.
std::vector<Location> occurrences_of(sqlite::Connection& conn, std::string_view symbol, std::string_view path,
                                     bool definitions_only);

// The SCIP symbol that `text` names: a SCIP symbol string of the snapshot, a
// syntax id whose declaration has SCIP data at its name, or a (dotted) name
// matching exactly one symbol defined in the snapshot (when several match,
// those defined here win). NotFoundError when nothing or several match;
// MissingDataError when only the syntax baseline knows the name.
std::string resolve_symbol(sqlite::Connection& conn, std::string_view text);

struct CallSite {
  std::optional<SymbolInfo> other;  // the caller (incoming) or callee (outgoing); none: top level of a file
  std::string path;
  std::vector<Range> ranges;  // where the calls are
};

// Incoming: the innermost definitions enclosing each reference to `symbol`
// (imports left out), one entry per caller and file. Outgoing: the functions
// and methods referenced inside the definitions of `symbol`. MissingDataError
// when the snapshot has no enclosing ranges of definitions.
std::vector<CallSite> incoming_calls(sqlite::Connection& conn, std::string_view symbol);
std::vector<CallSite> outgoing_calls(sqlite::Connection& conn, std::string_view symbol);

struct TypeHierarchy {
  std::vector<std::string> supertypes;  // what `symbol` implements or extends
  std::vector<std::string> subtypes;    // what implements or extends `symbol`
};

// From the SCIP relationships of the snapshot. MissingDataError when it holds
// none at all.
TypeHierarchy type_hierarchy(sqlite::Connection& conn, std::string_view symbol);

}  // namespace vorlan::query
