// Byte slicing, node spans and syntax ids.
#include <string>

#include "vorlan/common/hash.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/syntax/rules.hpp"
#include "vorlan/syntax/syntax.hpp"

namespace vorlan::syntax {

namespace {

// Python slice bound: negative counts from the end, then clamped to [0, n].
int64_t slice_bound(int64_t offset, int64_t n) {
  if (offset < 0) {
    offset += n;
    return offset < 0 ? 0 : offset;
  }
  return offset > n ? n : offset;
}

}  // namespace

std::string slice_text(std::string_view source, int64_t start, int64_t end) {
  const int64_t n = static_cast<int64_t>(source.size());
  start = slice_bound(start, n);
  end = slice_bound(end, n);
  if (start >= end) return {};
  std::string_view bytes = source.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(end - start));
  require_utf8(bytes);
  return std::string(bytes);
}

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind) {
  std::string json = "[";
  append_json_string(json, file_path, false);
  json += ',';
  append_json_string(json, file_hash, false);
  json += ',';
  json += std::to_string(selection.start_byte);
  json += ',';
  json += std::to_string(selection.end_byte);
  json += ',';
  append_json_string(json, symbols::to_text(kind), false);
  json += ']';
  return "syntax:" + sha256_hex(json);
}

namespace detail {

std::string text(std::string_view source, const Node& node) {
  return slice_text(source, node.start_byte(), node.end_byte());
}

Span node_span(const Node& node) {
  const TSPoint start = node.start_point();
  const TSPoint end = node.end_point();
  return Span{node.start_byte(), node.end_byte(), start.row, start.column, end.row, end.column};
}

}  // namespace detail

}  // namespace vorlan::syntax
