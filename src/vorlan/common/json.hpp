// JSON in the byte-exact forms the system stores and hashes.
//
// Values are built as nlohmann::ordered_json (insertion order kept) and written
// by our own serializer, because separators and escapes are part of stored
// formats and digests and must not depend on a library's defaults.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vorlan {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool ensure_ascii = true;      // escape everything outside ' '..'~' as \uXXXX (surrogate pairs)
  bool sort_keys = false;        // object members in ascending key order
  const char* item_sep = ", ";   // between array elements and object members
  const char* key_sep = ": ";    // between a key and its value
  int indent = -1;               // >= 0: pretty-print with this many blanks per level, item_sep's blank dropped
};

// The default style: sorted keys, ", " and ": ", ASCII escapes.
inline constexpr JsonStyle JSON_SORTED_ASCII{true, true, ", ", ": ", -1};
// Compact with raw UTF-8: "," and ":", only the escapes JSON requires.
inline constexpr JsonStyle JSON_COMPACT_UTF8{false, false, ",", ":", -1};

// Serializes `value`. Strings must be valid UTF-8 when ensure_ascii is set.
std::string dump_json(const Json& value, const JsonStyle& style);

// Appends the JSON string literal of `text` (quotes included).
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);

}  // namespace vorlan
