#include "core/time.h"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

using namespace std::chrono;

SysTime at(int y, unsigned m, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Time, FormatsFractionOnlyWhenNonZero) {
  struct Case {
    SysTime t;
    std::string_view text;
  };
  const Case cases[] = {
      {at(2026, 12, 13, 14, 0, 0), "2026-12-13T14:00:00Z"},
      {at(2026, 12, 13, 14, 0, 0, 500'000'000), "2026-12-13T14:00:00.5Z"},
      {at(2026, 12, 13, 14, 0, 0, 123'456'700), "2026-12-13T14:00:00.1234567Z"},
      {at(2026, 12, 13, 14, 0, 0, 1), "2026-12-13T14:00:00.000000001Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59, 900'000'000), "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text);
}

TEST(Time, FormatsOnlyFourDigitYears) {
  auto secs = [](int y) { return sys_seconds{sys_days{year{y} / 1 / 1}}; };
  EXPECT_EQ(format_rfc3339(secs(0), nanoseconds{0}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(secs(9999) + days{364} + hours{23}, nanoseconds{250}), "9999-12-31T23:00:00.00000025Z");
  // Outside the four-digit years there is no RFC 3339 text.
  EXPECT_EQ(format_rfc3339(secs(10000), nanoseconds{0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(secs(-1), nanoseconds{0}), "1970-01-01T00:00:00Z");
}

TEST(Time, ParsesOffsetsIntoUtc) {
  struct Case {
    std::string_view text;
    SysTime t;
  };
  const Case cases[] = {
      {"2026-12-13T14:00:00Z", at(2026, 12, 13, 14, 0, 0)},
      {"2026-12-13t14:00:00.5z", at(2026, 12, 13, 14, 0, 0, 500'000'000)},
      {"2026-12-13 14:00:00+02:00", at(2026, 12, 13, 12, 0, 0)},
      {"2026-12-13T23:30:00-01:30", at(2026, 12, 14, 1, 0, 0)},
      {"2024-02-29T00:00:00.1234567891234Z", at(2024, 2, 29, 0, 0, 0, 123'456'789)},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.t) << c.text;
  }
}

TEST(Time, ParseRejectsMalformedText) {
  for (std::string_view bad : {"", "2026-12-13", "2026-12-13T14:00:00", "2026-13-01T00:00:00Z",
                               "2025-02-29T00:00:00Z", "2026-12-13T24:00:00Z", "2026-12-13T14:00:60Z",
                               "2026-12-13T14:00:00.Z", "2026-12-13T14:00:00+0200", "2026-12-13T14:00:00Zx",
                               " 2026-12-13T14:00:00Z", "26-12-13T14:00:00Z",
                               "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto got = parse_rfc3339(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message.starts_with("invalid RFC 3339 time: ")) << got.error().message;
  }
}

// The form alone: instants a SysTime cannot hold, and leap seconds, are
// still valid date-times; what parse_rfc3339 refuses for its form is not.
TEST(Time, DateTimeFormCoversEveryYearAndLeapSeconds) {
  for (std::string_view good : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1600-02-29T12:00:00+01:00",
                                "9999-12-31T23:59:59.999999999999Z", "2016-12-31T23:59:60Z", "2026-12-13t14:00:60z",
                                "2026-12-13 14:00:00-23:59"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  for (std::string_view bad : {"", "2026-12-13", "2026-12-13T14:00:00", "2026-13-01T00:00:00Z",
                               "2025-02-29T00:00:00Z", "2026-12-13T24:00:00Z", "2026-12-13T14:00:61Z",
                               "2026-12-13T14:60:00Z", "2026-12-13T14:00:00.Z", "2026-12-13T14:00:00+0200",
                               "2026-12-13T14:00:00+24:00", "2026-12-13T14:00:00Zx", " 2026-12-13T14:00:00Z",
                               "26-12-13T14:00:00Z", "10000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

TEST(Time, RoundTripsAndClockIsSane) {
  SysTime t = at(2031, 7, 4, 5, 6, 7, 80'000'000);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)).value(), t);
  EXPECT_EQ(unix_millis(at(1969, 12, 31, 0, 0, 0)), 0u);
  EXPECT_EQ(unix_millis(at(1970, 1, 1, 0, 0, 1, 999'999)), 1000u);
  // 2026-01-01 as a floor for the clock the tests run under.
  EXPECT_GT(now_unix_millis(), 1767225600000u);
  auto now = parse_rfc3339(now_rfc3339());
  ASSERT_TRUE(now);
}

}  // namespace
}  // namespace qv::core
