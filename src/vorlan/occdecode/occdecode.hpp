// Decoding of the SCIP blob columns of a converted snapshot database
// (chunks.occurrences, global_symbols.relationships) into plain records, SCIP
// range helpers, and readers of the plain symbol and kind columns.
//
// This is the only code that touches Zstandard or the SCIP protobuf classes.
// Decoding fails closed: any damage ends in OccurrenceDecodeError, never in a
// partial or empty result. Every function is pure and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlan/common/error.hpp"

namespace scip {
class Occurrence;
}

namespace vorlan::occdecode {

// A failed decompression, a failed protobuf parse, or a bad packed range.
VORLAN_DEFINE_ERROR(OccurrenceDecodeError, Error);

// SCIP's wire form of a source range, zero-based: 3 integers (line, start
// character, end character) for one line, 4 (start line, start character, end
// line, end character) otherwise, empty when absent. Ranges read from the
// legacy repeated field are passed on as stored, whatever their length.
using PackedRange = std::vector<std::int32_t>;

// Bits of ScipOccurrence::symbol_roles, the values of the SCIP schema's
// SymbolRole enumeration (taken from the generated classes).
namespace SymbolRoles {
extern const std::int32_t UNSPECIFIED;
extern const std::int32_t DEFINITION;
extern const std::int32_t IMPORT;
extern const std::int32_t WRITE_ACCESS;
extern const std::int32_t READ_ACCESS;
extern const std::int32_t GENERATED;
extern const std::int32_t TEST;
extern const std::int32_t FORWARD_DEFINITION;
}  // namespace SymbolRoles

struct ScipOccurrence {
  PackedRange range;
  std::string symbol;  // local symbols begin with "local "
  std::int32_t symbol_roles = 0;
  PackedRange enclosing_range;  // empty when absent

  // True when symbol_roles has the definition bit.
  bool is_definition() const noexcept;

  bool operator==(const ScipOccurrence&) const = default;
  auto operator<=>(const ScipOccurrence&) const = default;
};

struct ScipRelationship {
  std::string symbol;
  bool is_reference = false;
  bool is_implementation = false;
  bool is_type_definition = false;
  bool is_definition = false;

  bool operator==(const ScipRelationship&) const = default;
  auto operator<=>(const ScipRelationship&) const = default;
};

// The package triple of a non-local SCIP symbol.
struct SymbolPackage {
  std::string manager;
  std::string name;
  std::string version;

  bool operator==(const SymbolPackage&) const = default;
  auto operator<=>(const SymbolPackage&) const = default;
};

// Start line, start character, end line, end character; zero-based.
struct RangePositions {
  std::int32_t start_line = 0;
  std::int32_t start_character = 0;
  std::int32_t end_line = 0;
  std::int32_t end_character = 0;

  bool operator==(const RangePositions&) const = default;
};

// Decodes a chunks.occurrences blob: one zstd frame holding a serialized SCIP
// Document. Returns its occurrences in order, nothing filtered. Bytes after the
// first frame are ignored. Throws OccurrenceDecodeError ("zstd decompression
// failed: ..." or "protobuf decode failed: ...", cause attached). A NULL column
// is the caller's to handle: it is not a blob.
std::vector<ScipOccurrence> decode_occurrences(std::string_view blob);

// Decodes a global_symbols.relationships blob: one zstd frame holding a bare
// serialized SCIP SymbolInformation; returns its relationships in order.
// Throws OccurrenceDecodeError like decode_occurrences.
std::vector<ScipRelationship> decode_relationships(std::string_view blob);

// The packed range of an occurrence message: the typed range when set, else
// the legacy repeated field as stored. Never throws.
PackedRange occurrence_range(const scip::Occurrence& occ);

// The four positions of a packed range (3 integers: the end line is the start
// line). Throws OccurrenceDecodeError for a length other than 3 or 4 ("unexpected
// range length N: (...)") or a negative position ("negative position in range:
// (...)"). Nothing else is checked.
RangePositions scip_range_to_positions(std::span<const std::int32_t> range_values);

// The package (manager, name, version) of a SCIP symbol string, read by the
// one symbol grammar (common/scip_symbol.hpp); none for a local symbol, a
// symbol without its package components, or the placeholder package ".".
std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol);

// The SCIP schema's name of a SymbolInformation kind number ("Class",
// "Method", ...); none for an absent kind or a number without a member.
std::optional<std::string> kind_name(std::optional<std::int64_t> kind);

}  // namespace vorlan::occdecode

template <>
struct std::hash<vorlan::occdecode::ScipOccurrence> {
  std::size_t operator()(const vorlan::occdecode::ScipOccurrence& o) const noexcept;
};
template <>
struct std::hash<vorlan::occdecode::ScipRelationship> {
  std::size_t operator()(const vorlan::occdecode::ScipRelationship& r) const noexcept;
};
template <>
struct std::hash<vorlan::occdecode::SymbolPackage> {
  std::size_t operator()(const vorlan::occdecode::SymbolPackage& p) const noexcept;
};
