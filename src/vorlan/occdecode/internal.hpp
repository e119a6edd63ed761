// Internals of the occurrence decoder, exposed for its tests.
// Other modules do not include this header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vorlan/occdecode/occdecode.hpp"

namespace vorlan::occdecode::detail {

// "(1, 2, 3)", "(1,)", "()".
std::string range_text(std::span<const std::int32_t> range_values);

}  // namespace vorlan::occdecode::detail
