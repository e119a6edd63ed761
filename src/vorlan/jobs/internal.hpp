// Internals shared between the files of the jobs module and its tests.
// Other modules do not include this header.
#pragma once

#include <cstdint>
#include <optional>

#include "vorlan/jobs/jobs.hpp"

namespace vorlan::jobs::detail {

// The process id written in the lock file open at `fd`: at most the first 32
// bytes, strict UTF-8, white space trimmed, a decimal integer with an
// optional sign. Any failure gives nullopt; never throws.
std::optional<std::int64_t> read_pid(int fd);

}  // namespace vorlan::jobs::detail
