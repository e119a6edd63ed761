// Language names of indexed files, as lang: queries name them.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::zoekt {

// The display name of the language of `path` by its file name or suffix
// ("Go", "C++", "Python", ...), or "" when unknown.
std::string language_of(std::string_view path);

// True when the lang: value `wanted` names `language`: compared without
// regard to ASCII case, with common aliases ("cpp" for C++, "sh" for Shell).
bool language_matches(std::string_view wanted, std::string_view language);

}  // namespace vorlan::zoekt
