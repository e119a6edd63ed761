#include <gtest/gtest.h>

#include "vorlan/common/error.hpp"
#include "vorlan/symbols/symbols.hpp"

namespace vorlan::symbols {
namespace {

// These texts enter every stored syntax id; a change would orphan every row.
TEST(DescriptorKind, TextFormsAreFrozenAndRoundTrip) {
  const std::pair<DescriptorKind, const char*> frozen[] = {
      {DescriptorKind::TYPE, "type"},       {DescriptorKind::METHOD, "method"}, {DescriptorKind::TERM, "term"},
      {DescriptorKind::NAMESPACE, "namespace"}, {DescriptorKind::META, "meta"}};
  for (auto [kind, text] : frozen) {
    EXPECT_EQ(to_text(kind), text);
    EXPECT_EQ(descriptor_kind_from_text(text), kind);
  }
  EXPECT_THROW(descriptor_kind_from_text("Type"), InvalidArgumentError);
}

}  // namespace
}  // namespace vorlan::symbols
