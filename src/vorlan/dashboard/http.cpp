// The URL rules of request targets and query strings, and the integers read
// from request values.

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/internal.hpp"

namespace vorlan::dashboard {
namespace {

// Returns -1 for a non-digit, so callers test for >= 0 before they combine two digits: "4" and "a"
// give 4 * 16 + 10 = 74.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  return parse_signed_decimal(trim_ascii(text));
}

std::string first_value(const Query& query, std::string_view name, std::string_view fallback) {
  auto it = query.find(name);
  // A name can map to an empty list in a Query built elsewhere, and front() on one would be
  // undefined.
  if (it == query.end() || it->second.empty()) return std::string(fallback);
  return it->second.front();
}

namespace http {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the cast, a byte such as 0xE9 would turn negative where char is signed, instead of
  // becoming code point U+00E9.
  for (char ch : bytes) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    // A run of escapes is decoded together, so that a character spelled as
    // several escaped bytes comes out whole.
    std::string run;
    // The bound keeps both digit reads inside the text, so a cut-off escape such as "%4" at the
    // end is not taken as one.
    while (i + 2 < text.size() && text[i] == '%' && hex_value(text[i + 1]) >= 0 &&
           hex_value(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 3;
    }
    // A "%" without two hex digits is copied as it stands; stepping over it here is also what
    // keeps the outer loop moving.
    if (run.empty()) {
      out += text[i++];
      continue;
    }
    out += decode_utf8_replace(run);
  }
  return out;
}

Query parse_query(std::string_view query) {
  Query q;
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
  for (std::string_view field : split(query, "&")) {
    std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = field.substr(eq + 1);
    if (value.empty()) continue;
    auto decode = [](std::string_view s) {
      std::string plus(s);
      // Must run before the percent-decoding, or an escaped plus would turn into a blank too:
      // "a+b%2Bc" gives "a b+c".
      for (char& c : plus)
        if (c == '+') c = ' ';
      return percent_decode(plus);
    };
    // A repeated name collects its values in query order, which is what first_value relies on.
    q[decode(field.substr(0, eq))].push_back(decode(value));
  }
  return q;
}

std::optional<Target> parse_target(std::string_view target) {
  Target t;
  std::string_view url = target;
  // Several leading "/" never start an authority.
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    // One slash is kept: "///a" has its first other character at 3, so 2 are removed; a target of
    // slashes alone becomes "/".
    std::size_t first = url.find_first_not_of('/');
    url.remove_prefix((first == std::string_view::npos ? url.size() : first) - 1);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or "." up to a ":".
  if (std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool scheme = alpha(url[0]);
    for (std::size_t i = 1; scheme && i < colon; ++i) {
      char c = url[i];
      scheme = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (scheme) {
      t.scheme = std::string(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  // Reached only after a scheme was removed, since leading slashes were reduced to one above.
  // "//localhost:80/x" splits into "localhost:80" and "/x".
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    std::size_t end = url.find_first_of("/?#", 2);
    std::string_view authority = url.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    bool open = authority.find('[') != std::string_view::npos;
    bool close = authority.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    t.authority = std::string(authority);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  // The fragment goes first, so a "?" behind the "#" starts no query: "/a#b?c" has path "/a" and
  // no query.
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view path = url;
  if (std::size_t qm = url.find('?'); qm != std::string_view::npos) {
    path = url.substr(0, qm);
    t.query = std::string(url.substr(qm + 1));
  }
  // Parameters of the last path segment (after a ";") are not part of the path.
  std::size_t last_slash = path.rfind('/');
  // Searching from the last slash leaves earlier segments alone: "/a;x/b;y" becomes "/a;x/b".
  std::size_t semi = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) path = path.substr(0, semi);
  t.path = std::string(path);
  return t;
}

}  // namespace http
}  // namespace vorlan::dashboard
