// Helpers shared by the toolchain sources of this module only.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::repoctl::detail {

// A program's output as text: UTF-8 with U+FFFD for undecodable bytes (one
// stray byte from a build must not fail an optional stage), every "\r\n" and
// lone "\r" turned into "\n".
std::string output_text(std::string_view bytes);

}  // namespace vorlan::repoctl::detail
