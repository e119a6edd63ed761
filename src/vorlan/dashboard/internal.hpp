// Pieces of the dashboard shared between its source files: the error object,
// integer parsing of request values, and the URL rules of the transport. Not
// a public header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/json.hpp"
#include "vorlan/dashboard/dashboard.hpp"

namespace vorlan::dashboard {

// {"error": message}, the message made valid UTF-8.
Json error_object(std::string_view message);

// A base-10 integer with optional sign and surrounding ASCII white space, as
// query values are read; nullopt for anything else. Magnitudes beyond 64 bits
// saturate, so "a huge offset" still means "past the end".
std::optional<std::int64_t> parse_decimal(std::string_view text);

// The first value of a query parameter, or `fallback`.
std::string first_value(const Query& query, std::string_view name, std::string_view fallback);

namespace http {

// The parts of a request target that the dashboard uses.
struct Target {
  std::string path;   // not percent-decoded; parameters of the last segment removed
  std::string query;  // after "?", without the fragment
  // The scheme and authority of an absolute-form target (none for one that
  // begins with "/").
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
};

// Parses a request target (origin or absolute form) the way URL references are
// split into scheme, authority, path, parameters, query and fragment; a target
// beginning with several "/" counts as beginning with one. nullopt when the
// authority of an absolute-form target has an unbalanced IPv6 bracket.
std::optional<Target> parse_target(std::string_view target);

// Percent-decodes %XX runs as UTF-8 with U+FFFD for undecodable sequences; a
// "+" stays a "+". `text` must be valid UTF-8.
std::string percent_decode(std::string_view text);

// Splits a query string at "&": fields without "=" and fields with an empty
// value are dropped; "+" becomes a blank, then %XX runs decode as UTF-8.
Query parse_query(std::string_view query);

// ISO-8859-1 bytes (how HTTP header and request-line bytes are read) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace http
}  // namespace vorlan::dashboard
