// UTF-8 and text helpers with the semantics the system's formats were defined
// with (those of Python's str): strict and replacement decoding, whitespace,
// stripping and line splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan {

// The first undecodable byte run of a UTF-8 text.
struct Utf8Error {
  std::size_t position = 0;  // byte offset of the run's start
  std::size_t length = 0;    // bytes the run covers (one replacement character)
  std::string reason;        // "invalid start byte", "invalid continuation byte", "unexpected end of data"
  // "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"
  std::string message(std::string_view bytes) const;
  bool operator==(const Utf8Error&) const = default;
};

// Null when `bytes` is valid UTF-8 (surrogates and overlong forms are invalid).
std::optional<Utf8Error> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }
// Throws UnicodeDecodeError carrying Utf8Error::message when invalid.
void require_utf8(std::string_view bytes);
// Decodes with U+FFFD for every undecodable run (maximal-subpart rule).
std::string decode_utf8_replace(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);
// The first `count` code points of `text` (all of it when shorter). Only lead
// bytes are counted, so malformed text is cut without reading past its end.
std::string_view first_code_points(std::string_view text, std::size_t count);

// Unicode whitespace as str.isspace() defines it.
bool is_space(char32_t cp) noexcept;
// str.strip(), lstrip(), rstrip() without arguments, over valid UTF-8.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// True when the text holds a character that is not whitespace.
bool has_visible(std::string_view text);
// str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029, ends dropped.
std::vector<std::string_view> splitlines(std::string_view text);
// The first line (by splitlines) holding a visible character, stripped; "" if none.
std::string first_visible_line(std::string_view text);

// The text as a printable quoted literal, the way Python's repr() shows a str:
// single quotes unless the text holds one and no double quote; backslash, the
// quote, \t \n \r escaped; other non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN each.
std::string quote_repr(std::string_view text);

// The shortest text that reads back as `value`, the way Python's repr() shows
// a float: fixed notation while the decimal exponent lies in [-4, 16), whole
// numbers ending in ".0" ("5.0", "0.0001", "1000000000000000.0"), scientific
// notation with a signed exponent of at least two digits beyond that
// ("1e-05", "1.5e+16"); "inf", "-inf" and "nan" for the special values.
std::string float_repr(double value);

// ASCII lowercase.
std::string ascii_lower(std::string_view text);
// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at either
// end, as protocol fields and option values are read; other characters, the
// wider Unicode spaces that strip() knows included, stay.
std::string_view trim_ascii(std::string_view text) noexcept;
// A base-10 integer: an optional sign, then one or more ASCII digits and
// nothing else (no white space); nullopt for anything else. A magnitude
// beyond 64 bits saturates, so that a huge value still reads as huge.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept;
bool starts_with(std::string_view text, std::string_view prefix) noexcept;
bool ends_with(std::string_view text, std::string_view suffix) noexcept;
// Splits on every occurrence of `sep` (which must be non-empty).
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

}  // namespace vorlan
