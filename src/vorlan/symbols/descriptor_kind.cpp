/*
 * Converts descriptor kinds to text and back; the reverse direction searches through to_text, so
 * the spellings exist in one place.
 */
#include "vorlan/common/error.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::symbols {

std::string_view to_text(DescriptorKind kind) noexcept {
  switch (kind) {
    case DescriptorKind::TYPE: return "type";
    case DescriptorKind::METHOD: return "method";
    case DescriptorKind::TERM: return "term";
    case DescriptorKind::NAMESPACE: return "namespace";
    case DescriptorKind::META: return "meta";
  }
  return "meta";
}

DescriptorKind descriptor_kind_from_text(std::string_view text) {
  // A new kind must be added here too, or its text would be rejected as unknown.
  for (auto k : {DescriptorKind::TYPE, DescriptorKind::METHOD, DescriptorKind::TERM, DescriptorKind::NAMESPACE,
                 DescriptorKind::META})
    if (to_text(k) == text) return k;
  throw InvalidArgumentError("unknown descriptor kind '" + std::string(text) + "'");
}

}  // namespace vorlan::symbols
