/*
 * Serializes a Json value by recursive descent into one growing string. write() picks the form by
 * type, sends strings and object keys through append_json_string() and numbers through
 * append_number(), and passes the depth down for indentation.
 */
#include "vorlan/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vorlan/common/text.hpp"

namespace vorlan {
namespace {

void append_u(std::string& out, unsigned v) {
  char buf[16];
  // Four digits hold values up to 0xFFFF; the caller splits larger code points in two first.
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void append_number(std::string& out, const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as such because those above the int64 maximum, up to
    // 18446744073709551615, would not fit the signed type.
    out += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
    return;
  }
  double d = v.get<double>();
  // NaN and the infinities have no standard JSON form, so strict parsers refuse these words.
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d > 0 ? "Infinity" : "-Infinity"; return; }
  char buf[64];
  // Gives the shortest text that reads back as the same double, whatever the locale.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Keeps a whole-valued double a float for readers: 3.0 comes out as "3" and becomes "3.0", while
  // "1e+30" stays as it is.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  out += s;
}

void write(std::string& out, const Json& v, const JsonStyle& st, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(st.indent * d), ' ');
  };
  std::string item_sep = st.item_sep;
  // A blank before a line break would trail at the end of the line, so ", " becomes ",".
  if (st.indent >= 0) {
    while (!item_sep.empty() && item_sep.back() == ' ') item_sep.pop_back();
  }
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>(), st.ensure_ascii); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: append_number(out, v); break;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        write(out, e, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      // Pointers let the members be sorted without copying subtrees or reordering the value
      // itself.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Keys compare byte by byte, so "Z" comes before "a".
      if (st.sort_keys)
        std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (auto& [k, val] : members) {
        if (!first) out += item_sep;
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        append_json_string(out, *k, st.ensure_ascii);
        out += st.key_sep;
        write(out, *val, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON text and are written as null.
    default: out += "null"; break;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII without a quote or backslash go over whole.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    // Bytes from 0x80 up end a run whether char is signed or not.
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u(out, c);
      ++i;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      // Bytes pass unchecked, so a multi-byte sequence comes out exactly as it came in.
      out += static_cast<char>(c);
      ++i;
    } else {
      // DEL is a single byte and is stepped over here; otherwise next_code_point() has to advance
      // i, as nothing else in this branch does.
      char32_t cp = c == 0x7F ? (++i, 0x7F) : next_code_point(s, i);
      if (cp >= 0x10000) {
        // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give d83d and
        // lower ten bits 0x200 give de00.
        cp -= 0x10000;
        append_u(out, 0xD800 + (cp >> 10));
        append_u(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u(out, cp);
      }
    }
  }
  out += '"';
}

std::string dump_json(const Json& value, const JsonStyle& style) {
  std::string out;
  write(out, value, style, 0);
  return out;
}

}  // namespace vorlan
