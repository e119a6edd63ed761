// The symbol vocabulary shared by the syntax baseline, SCIP readers and search.
#pragma once

#include <string_view>

namespace vorlan::symbols {

// Kinds of declarations. The text forms are stored in every syntax row and
// hashed into every syntax id: never change them.
enum class DescriptorKind { TYPE, METHOD, TERM, NAMESPACE, META };

// "type", "method", "term", "namespace", "meta".
std::string_view to_text(DescriptorKind kind) noexcept;
// The member whose text is `text`; throws InvalidArgumentError for any other text.
DescriptorKind descriptor_kind_from_text(std::string_view text);

}  // namespace vorlan::symbols
