// Unicode lowercase mapping of UTF-8 text, for case-insensitive name matching.
#pragma once

#include <string>
#include <string_view>

namespace vorlan {

// Each code point mapped through its simple (one-to-one) Unicode lowercase
// mapping, so "ÉCOLE" gives "école". Text that is not valid UTF-8 has only its
// ASCII letters lowered. Thread-safe; never touches the global locale.
std::string unicode_lower(std::string_view text);

}  // namespace vorlan
