// Base64 with the standard alphabet and "=" padding (RFC 4648), the form JSON
// APIs use for raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

std::string base64_encode(std::string_view bytes);
// The bytes of `text`, or none when it is not padded standard base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorlan
