/*
 * Pins the text helpers, JSON output and hashing to exact bytes. The expected values follow known
 * outside rules: Python's decoding messages, line splitting and float repr, and the standard
 * SHA-256 vectors. The helpers are called directly and share no state, so the tests may run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlan/common/common.hpp"

namespace vorlan {
namespace {

// Length counts the bytes that still formed a valid prefix, at least one. In E2 82 28 the first
// two fit and 28 does not, which gives 2; in ED A0 80 the second byte is already out of range
// after ED, which gives 1.
TEST(Utf8, StrictErrorsMatchTheMaximalSubpartRule) {
  struct Case {
    std::string bytes;
    std::size_t pos, len;
    const char* reason;
  } cases[] = {
      {"ab\xff", 2, 1, "invalid start byte"},
      {"\xc0\xaf", 0, 1, "invalid start byte"},          // overlong lead
      {"\xe2\x28\xa1", 0, 1, "invalid continuation byte"},
      {"\xe2\x82\x28", 0, 2, "invalid continuation byte"},
      {"\xed\xa0\x80", 0, 1, "invalid continuation byte"},  // surrogate
      {"x\xe2\x82", 1, 2, "unexpected end of data"},
      {"\xf4\x90\x80\x80", 0, 1, "invalid continuation byte"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto e = utf8_error(c.bytes);
    ASSERT_TRUE(e.has_value()) << c.bytes;
    EXPECT_EQ(e->position, c.pos);
    EXPECT_EQ(e->length, c.len);
    EXPECT_EQ(e->reason, c.reason);
  }
  EXPECT_FALSE(utf8_error("plain ascii, caf\xc3\xa9, \xf0\x9f\x98\x80").has_value());
  EXPECT_EQ(utf8_error("ab\xff")->message("ab\xff"),
            "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  // The printed range includes both ends: position 1 with length 2 reads as 1-2, while a single
  // byte is named by its value.
  EXPECT_EQ(utf8_error("x\xe2\x82")->message("x\xe2\x82"),
            "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data");
  EXPECT_THROW(require_utf8("\x80"), UnicodeDecodeError);
}

TEST(Utf8, ReplacementDecodingReplacesEachMaximalSubpart) {
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  EXPECT_EQ(decode_utf8_replace("a\xe2\x82" "b\xff"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_replace("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_replace("ok"), "ok");
}

TEST(Text, StripAndSplitlinesFollowStrSemantics) {
  EXPECT_EQ(strip(" \t\xc2\xa0 x y\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(strip("   "), "");
  // CRLF is one break, and a lone CR, a lone LF and U+2028 are one each, so the six lines are a,
  // b, c, an empty one, d and e.
  auto lines = splitlines("a\r\nb\rc\n\nd\xe2\x80\xa8" "e");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[5], "e");
  EXPECT_TRUE(splitlines("").empty());
  EXPECT_EQ(splitlines("x\n").size(), 1u);
  EXPECT_EQ(first_visible_line("\n  \n  boom: bad \nmore"), "boom: bad");
  EXPECT_EQ(first_visible_line(" \n\t"), "");
  // Stripping never reads past the end of broken input.
  EXPECT_EQ(strip("\xf0"), "\xf0");
  // The ASCII trim of protocol fields keeps what only Unicode calls space.
  EXPECT_EQ(trim_ascii(" \t\v\f\r\n x y \r\n"), "x y");
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
  EXPECT_EQ(trim_ascii(" \t "), "");
}

TEST(Text, FirstCodePointsCutsOnlyBeforeALeadByte) {
  // The four characters take 1, 2, 3 and 1 bytes, so a cut after 3 code points falls at byte 6.
  const std::string mixed = "a\xc3\xa9\xe2\x82\xacz";  // a é € z
  EXPECT_EQ(first_code_points(mixed, 0), "");
  EXPECT_EQ(first_code_points(mixed, 2), "a\xc3\xa9");
  EXPECT_EQ(first_code_points(mixed, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(first_code_points(mixed, 9), mixed);
  // A truncated sequence at the end is kept whole, never read past.
  EXPECT_EQ(first_code_points("ab\xe2\x82", 2), "ab");
  EXPECT_EQ(first_code_points("ab\xe2\x82", 3), "ab\xe2\x82");
}

TEST(Text, SignedDecimalsAreDigitsAfterOneSignAndSaturate) {
  // An overflowing negative number gives -MAX, which is one above the smallest int64 value.
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"0", 0},           {"+7", 7},          {"-7", -7},          {"007", 7},
      {"9223372036854775807", MAX},           {"99999999999999999999999", MAX},
      {"-99999999999999999999999", -MAX},     {"", std::nullopt},  {"+", std::nullopt},
      {"--1", std::nullopt},                  {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1e3", std::nullopt},                  {"0x10", std::nullopt}, {"\xd9\xa1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_signed_decimal(text), want) << text;
}

TEST(Text, FloatReprMatchesPythonRepr) {
  // Exponent form starts below 0.0001 and at 1e16, with at least two exponent digits; whole
  // numbers under that keep their `.0`.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},        {0.5, "0.5"},         {0.0, "0.0"},       {-0.0, "-0.0"},
      {0.1, "0.1"},        {0.0001, "0.0001"},   {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
      {100.0, "100.0"},    {1e15, "1000000000000000.0"},             {1e16, "1e+16"},
      {123.456, "123.456"}, {-2.25, "-2.25"},    {1e300, "1e+300"},  {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << text;
}

TEST(Json, SortedAsciiStyleEscapesOutsideBlankToTilde) {
  // Keys go in as b, a, c and come out sorted. The emoji lies beyond U+FFFF and so needs a
  // surrogate pair, d83d and de00.
  Json v = {{"b", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"a", 1}, {"c", "q\"\\\n\x7f\x01"}};
  EXPECT_EQ(dump_json(v, JSON_SORTED_ASCII),
            R"({"a": 1, "b": "caf\u00e9 \ud83d\ude00", "c": "q\"\\\n\u007f\u0001"})");
}

TEST(Json, CompactStyleKeepsUtf8AndSolidus) {
  Json v = Json::array({"p/\xc3\xa4\"", "h", 4, 9, "method"});
  EXPECT_EQ(dump_json(v, JSON_COMPACT_UTF8), "[\"p/\xc3\xa4\\\"\",\"h\",4,9,\"method\"]");
}

TEST(Hash, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two updates must hash like the single input `abc`.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto u = uuid4_hex();
  EXPECT_EQ(u.size(), 32u);
  // The thirteenth hex digit of a UUID holds its version.
  EXPECT_EQ(u[12], '4');
}

}  // namespace
}  // namespace vorlan
