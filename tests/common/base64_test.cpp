/*
 * Checks base64 in both directions: encoded bytes decode to themselves, and malformed text decodes
 * to nullopt.
 */
#include <gtest/gtest.h>

#include "vorlan/common/base64.hpp"

namespace {

using vorlan::base64_decode;
using vorlan::base64_encode;

TEST(Base64, RoundTripsEveryPaddingLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 0 to 5 cover every remainder modulo 3, which decides the padding; 256 takes in every
  // byte value.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 256u}) {
    std::string in = bytes.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(in)), in) << n;
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("f"), "Zg==");
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "Zm9v!mFy", "=Zm8", "Zg==Zg=="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
