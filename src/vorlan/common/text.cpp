/*
 * Checks, decodes, cuts and prints text held as UTF-8 bytes, and turns numbers to and from text.
 * Two decoders carry the Unicode part: scan is strict and reports the exact bad run, while
 * next_code_point is lenient and yields U+FFFD for a broken sequence. Validation, replacement
 * decoding and quoting rest on scan, whereas stripping and line splitting step through the text
 * with next_code_point. No state is kept between calls. Functions returning a string_view hand
 * back a slice of the caller's buffer, which must outlive it.
 */
#include "vorlan/common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vorlan/common/error.hpp"

namespace vorlan {
namespace {

inline bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid sequence at `i`, or the error describing the maximal
// invalid subpart there.
std::size_t scan(std::string_view s, std::size_t i, Utf8Error* err) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only, where bad encodings show up. After 0xE0 a byte
  // below 0xA0 would be overlong, after 0xED one above 0x9F would be a surrogate, after 0xF0 one
  // below 0x90 would be overlong, and after 0xF4 one above 0x8F would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(c, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(c, 0xE0, 0xEF)) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *err = {i, 1, "invalid start byte"};
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Every byte before the end has already passed, so the whole tail is one run: a text ending in
    // E2 82 reports length 2.
    if (i + k >= s.size()) {
      *err = {i, s.size() - i, "unexpected end of data"};
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The run covers the lead and the k - 1 good continuation bytes but not the offending byte, so
    // decoding resumes there. E2 82 41 gives length 2 and the "A" survives.
    if (!ok) {
      *err = {i, k, "invalid continuation byte"};
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string Utf8Error::message(std::string_view bytes) const {
  char buf[160];
  if (length <= 1) {
    unsigned b = position < bytes.size() ? static_cast<unsigned char>(bytes[position]) : 0;
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: ", b, position);
  } else {
    // The range is inclusive: position 3 with length 2 prints "3-4".
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: ", position,
                  position + length - 1);
  }
  return std::string(buf) + reason;
}

std::optional<Utf8Error> utf8_error(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy allows a load from any alignment. The mask tests the top bit of each byte, so byte
      // order does not matter.
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop can stop exactly at the end, where scan would read past the text.
    if (i >= n) break;
    Utf8Error err;
    std::size_t len = scan(s, i, &err);
    // A valid sequence is at least one byte long, so 0 can only mean failure.
    if (len == 0) return err;
    i += len;
  }
  return std::nullopt;
}

void require_utf8(std::string_view bytes) {
  if (auto e = utf8_error(bytes)) throw UnicodeDecodeError(e->message(bytes));
}

std::string decode_utf8_replace(std::string_view s) {
  std::string out;
  // Only a starting size: a one-byte run becomes three bytes, so the output may outgrow the input.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Error err;
    std::size_t len = scan(s, i, &err);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // scan reports a length of at least 1 on failure, so the loop moves forward on bad input
      // too.
      i += err.length;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// Needs pos < t.size(), as the lead byte is read unchecked. pos moves by at least one byte even on
// malformed input, which keeps the callers' loops finite.
char32_t next_code_point(std::string_view t, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(t[pos]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(t[pos + k]) & 0x3F); };
  char32_t cp;
  // The length comes from the lead byte alone. Overlong forms and surrogates are not turned away
  // here; that is the work of scan.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  bool bad = pos + len > t.size() || (c >= 0x80 && c < 0xC0);  // never read past the end
  // A lead byte without its continuation bytes stands alone, so that a line
  // feed or other ASCII byte after it is still seen.
  for (std::size_t k = 1; !bad && k < len; ++k) bad = (static_cast<unsigned char>(t[pos + k]) & 0xC0) != 0x80;
  if (bad) {
    pos += 1;
    return 0xFFFD;
  }
  if (c < 0x80) {
    cp = c, len = 1;
  } else if (c < 0xE0) {
    cp = (char32_t(c & 0x1F) << 6) | cont(1), len = 2;
  } else if (c < 0xF0) {
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, which make U+20AC.
    cp = (char32_t(c & 0x0F) << 12) | (cont(1) << 6) | cont(2), len = 3;
  } else {
    cp = (char32_t(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), len = 4;
  }
  pos += len;
  return cp;
}

// The value is not checked, so the caller must pass a valid code point. U+20AC takes the third
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view lstrip(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    // Decoding moves a copy, so pos passes a character only once it is known to be white space. A
    // malformed byte decodes to U+FFFD, which is not a space, and ends the stripping.
    std::size_t next = pos;
    if (!is_space(next_code_point(t, next))) break;
    pos = next;
  }
  return t.substr(pos);
}

std::string_view rstrip(std::string_view t) {
  std::size_t end = t.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte, because a space such as U+3000 takes
    // three bytes and can only be decoded from its start.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_space(next_code_point(t, p))) break;
    end = start;
  }
  return t.substr(0, end);
}

std::string_view strip(std::string_view t) { return rstrip(lstrip(t)); }

std::string_view first_code_points(std::string_view text, std::size_t count) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The test comes before the decrement, so the cut falls at the start of the character after
    // the last one wanted. With count 2 on "aéb", "a" and "é" use up the count and "b" at offset 3
    // ends the slice.
    if (count-- == 0) return text.substr(0, i);
  }
  return text;
}

bool has_visible(std::string_view t) { return !strip(t).empty(); }

std::vector<std::string_view> splitlines(std::string_view t) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    std::size_t p = i;
    char32_t c = next_code_point(t, p);
    bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    if (brk) {
      lines.push_back(t.substr(start, i - start));
      // Takes \r\n as one break; otherwise the \n would add an empty line.
      if (c == '\r' && p < t.size() && t[p] == '\n') ++p;
      start = p;
    }
    i = p;
  }
  // A break at the very end adds no empty last line: "a\n" gives one line and empty text gives
  // none.
  if (start < t.size()) lines.push_back(t.substr(start));
  return lines;
}

std::string first_visible_line(std::string_view t) {
  for (auto line : splitlines(t)) {
    auto s = strip(line);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

namespace {

// Printable as Python's str.isprintable() judges it, for the characters paths
// and names meet: controls, separators other than the blank, format
// characters, private use and unassigned planes are not.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
  // This list and the next name what is excluded; a code point in neither counts as printable.
  if (cp == 0xa0 || cp == 0xad || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200f) ||
      (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
      (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xe000 && cp <= 0xf8ff) ||
      cp >= 0xf0000)
    return false;
  // The remaining format characters (general category Cf).
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x890 || cp == 0x891 ||
      cp == 0x8e2 || cp == 0x180e || cp == 0x110bd || cp == 0x110cd || (cp >= 0x13430 && cp <= 0x1343f) ||
      (cp >= 0x1bca0 && cp <= 0x1bca3) || (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 ||
      (cp >= 0xe0020 && cp <= 0xe007f))
    return false;
  return true;
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string quote_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the quote chosen above is escaped. Text holding both kinds is wrapped in single quotes,
    // with its double quotes left bare.
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
      ++i;
      continue;
    }
    Utf8Error err;
    // scan must run before next_code_point, whose U+FFFD for a broken sequence could not be told
    // from a real U+FFFD in the text.
    const std::size_t len = scan(text, i, &err);
    if (len == 0) {
      for (std::size_t k = 0; k < err.length; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
      i += err.length;
      continue;
    }
    std::size_t next = i;
    const char32_t cp = next_code_point(text, next);
    if (is_printable(cp)) out.append(text.substr(i, len));
    else append_hex_escape(out, cp);
    i += len;
  }
  out += quote;
  return out;
}

std::string_view trim_ascii(std::string_view text) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Covers a lone sign as well as empty text.
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, so v * 10 + d cannot overflow. With v at 922337203685477580, a
    // next digit of 7 gives exactly LIMIT and 8 saturates. Once at LIMIT, v stays there, but later
    // characters are still checked to be digits.
    v = v > (LIMIT - d) / 10 ? LIMIT : v * 10 + d;
  }
  // v is at most LIMIT, so the negation cannot overflow; the lowest result is -LIMIT.
  return negative ? -v : v;
}

std::string ascii_lower(std::string_view t) {
  std::string out(t);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view t, std::string_view p) noexcept { return t.substr(0, p.size()) == p; }
bool ends_with(std::string_view t, std::string_view s) noexcept {
  // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
  // starts_with needs none, as substr clamps its count.
  return t.size() >= s.size() && t.substr(t.size() - s.size()) == s;
}

std::vector<std::string_view> split(std::string_view t, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = t.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(t.substr(start, at - start));
    // An empty sep would match at start without moving it, and the loop would never end.
    start = at + sep.size();
  }
  // The rest is added even when empty, so n separators give n + 1 parts: "a,,b" gives "a", "" and
  // "b".
  parts.push_back(t.substr(start));
  return parts;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits and their exponent, d[.ddd]e[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminating null, so the length comes from the returned pointer.
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is set aside so that the digits can be laid out alone; negative zero keeps it and
  // prints "-0.0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  // 125.0 arrives as "1.25e+02" and leaves digits "125" with exponent 2.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int ndigits = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (ndigits > 1) out.append(".").append(digits, 1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out.append(e);
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.00025 has digits "25" and point -3, so three zeros follow "0.".
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point < ndigits) {
    // 12.5 has digits "125" and point 2, giving "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  } else {
    // 1500.0 has digits "15" and point 4, so two zeros are added before ".0".
    out.append(digits).append(static_cast<std::size_t>(point - ndigits), '0').append(".0");
  }
  return out;
}

}  // namespace vorlan
