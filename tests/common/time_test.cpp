/*
 * Checks the conversion between UTC times and ISO 8601 text in both directions. Formatting throws
 * for a year it cannot write, while parsing answers bad text with an empty optional. Expected
 * times are built from calendar fields, independently of the parser.
 */
#include "vorlan/common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vorlan/common/error.hpp"

namespace vorlan {
namespace {

using namespace std::chrono;

// Adds the clock fields to the calendar day without a range check, so the tests can also build the
// years 10000 and -1 that formatting refuses.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(TimeFormat, FractionOnlyWhenNonZeroAndZeroOffset) {
  EXPECT_EQ(format_utc_iso(at(2024, 3, 7, 9, 5, 1)), "2024-03-07T09:05:01+00:00");
  EXPECT_EQ(format_utc_iso(at(2024, 3, 7, 9, 5, 1, 42)), "2024-03-07T09:05:01.000042+00:00");
  EXPECT_EQ(format_utc_iso(at(1, 1, 1, 0, 0, 0, 999999)), "0001-01-01T00:00:00.999999+00:00");
  EXPECT_EQ(format_utc_iso(at(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59+00:00");
  EXPECT_THROW(format_utc_iso(at(10000, 1, 1, 0, 0, 0)), InvalidArgumentError);
  EXPECT_THROW(format_utc_iso(at(-1, 1, 1, 0, 0, 0)), InvalidArgumentError);
}

TEST(TimeFormat, NowRoundTrips) {
  UtcTime now = utc_now();
  std::string text = format_utc_iso(now);
  ASSERT_EQ(text.substr(text.size() - 6), "+00:00");
  // Equality holds only if the clock value is no finer than a microsecond, since the text carries
  // six fraction digits at most.
  EXPECT_EQ(parse_iso_utc(text), now);
}

TEST(TimeParse, AcceptsOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime want;
  };
  // The offset is subtracted: 11:35:01 at +02:30 is 09:05:01 UTC, and 23:05:01 at -10:00 moves on
  // to the next day. A short fraction is padded on the right, so `.5` means 500000 microseconds.
  const Case cases[] = {
      {"2024-03-07T09:05:01+00:00", at(2024, 3, 7, 9, 5, 1)},
      {"2024-03-07T09:05:01.000042+00:00", at(2024, 3, 7, 9, 5, 1, 42)},
      {"2024-03-07T09:05:01.5+00:00", at(2024, 3, 7, 9, 5, 1, 500000)},
      {"2024-03-07T09:05:01Z", at(2024, 3, 7, 9, 5, 1)},
      {"2024-03-07 09:05:01+00:00", at(2024, 3, 7, 9, 5, 1)},
      {"2024-03-07T11:35:01+02:30", at(2024, 3, 7, 9, 5, 1)},
      {"2024-03-06T23:05:01-10:00", at(2024, 3, 7, 9, 5, 1)},
      {"2024-02-29T00:00:00+00:00", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_iso_utc(c.text), c.want) << c.text;
}

TEST(TimeParse, RefusesWhatDoesNotMatch) {
  // Blanks are not trimmed and a leap second is refused. The last entry has a fullwidth plus sign,
  // and its literal is split so that the hex escape does not take in the digits after it.
  const char* bad[] = {
      "",
      "2024-03-07T09:05:01",            // no offset
      "2024-03-07T09:05:01.123456",     // no offset
      "2024-03-07",                     // date only
      "2024-03-07T09:05+00:00",         // no seconds
      "2024-03-07T09:05:01.+00:00",     // empty fraction
      "2024-03-07T09:05:01.1234567+00:00",
      "2024-03-07T09:05:01+0000",
      "2024-03-07T09:05:01+24:00",
      "2024-03-07T09:05:01+00:60",
      "2024-03-07T09:05:01z",
      " 2024-03-07T09:05:01+00:00",
      "2024-03-07T09:05:01+00:00 ",
      "2024-03-07T09:05:01+00:00x",
      "2024-3-07T09:05:01+00:00",
      "2024-03-07X09:05:01+00:00",
      "2023-02-29T00:00:00+00:00",      // not a leap year
      "2024-13-01T00:00:00+00:00",
      "2024-00-01T00:00:00+00:00",
      "2024-04-31T00:00:00+00:00",
      "2024-03-07T24:00:00+00:00",
      "2024-03-07T23:60:00+00:00",
      "2024-03-07T23:59:60+00:00",
      "0000-01-01T00:00:00+00:00",
      "+2024-03-07T09:05:01+00:00",
      "2024-03-07T09:05:01\xef\xbc\x8b" "00:00",
  };
  for (const char* text : bad) EXPECT_EQ(parse_iso_utc(text), std::nullopt) << text;
}

}  // namespace
}  // namespace vorlan
