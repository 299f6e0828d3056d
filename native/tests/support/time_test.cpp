/*
 * Tests the RFC 3339 helpers on UtcTime, a count of nanoseconds since the Unix epoch.
 * format_rfc3339 writes UTC with "Z" and as few fraction digits as the value needs. parse_rfc3339
 * accepts other zones and converts them to UTC. The parameterized suites check that writing then
 * reading returns the same instant. They also check which inputs parse to which instant and which
 * message each bad input gives.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

using std::chrono::nanoseconds;

// 2024-02-29T23:59:58Z
constexpr int64_t k_leap_day_seconds = 1709251198;

// Builds a time from whole seconds plus a nanosecond part; a negative seconds value counts back
// from the epoch.
UtcTime at(int64_t seconds, int64_t nanos = 0) {
  return UtcTime{nanoseconds{seconds * 1'000'000'000 + nanos}};
}

struct FormatCase {
  const char* name;
  int64_t nanos;
  const char* text;
};

class TimeFormat : public ::testing::TestWithParam<FormatCase> {};

// The fraction is cut to groups of three digits: 120,000,000 ns is written ".120", 120,501,000 ns
// is ".120501" and 7 ns is ".000000007". Parsing each text must give back the same instant.
TEST_P(TimeFormat, UsesTheFewestFractionDigitsAndReadsBack) {
  const UtcTime time = at(k_leap_day_seconds, GetParam().nanos);
  EXPECT_EQ(format_rfc3339(time), GetParam().text);
  auto back = parse_rfc3339(GetParam().text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, time);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeFormat,
    ::testing::Values(FormatCase{"Whole", 0, "2024-02-29T23:59:58Z"},
                      FormatCase{"Millis", 120'000'000, "2024-02-29T23:59:58.120Z"},
                      FormatCase{"Micros", 120'500'000 + 1'000, "2024-02-29T23:59:58.120501Z"},
                      FormatCase{"Nanos", 7, "2024-02-29T23:59:58.000000007Z"},
                      FormatCase{"AlmostNextSecond", 999'999'999,
                                 "2024-02-29T23:59:58.999999999Z"}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

TEST(Time, BeforeTheEpochAndNow) {
  // -1 s plus 0.5 s is half a second before the epoch. It is written as 23:59:59.500 on the
  // previous day, not with a negative fraction.
  EXPECT_EQ(format_rfc3339(at(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
  const UtcTime now = utc_now();
  // Formatting the current time and reading it back gives an equal value, so no precision is lost
  // in between.
  auto back = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

struct ParseCase {
  const char* name;
  const char* text;
  int64_t seconds;
  int64_t nanos;
};

class TimeParse : public ::testing::TestWithParam<ParseCase> {};

// The offset is taken away to reach UTC: 01:59:58+02:00 on 1 March is 23:59:58 on 29 February.
TEST_P(TimeParse, ConvertsAnyZoneToUtc) {
  auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, at(GetParam().seconds, GetParam().nanos));
}

// Digits beyond the ninth are cut off, not rounded: .1234567899 gives 123,456,789 ns. Second 60
// gives two seconds after :58, so it falls on the next minute.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParse,
    ::testing::Values(
        ParseCase{"PlusOffsetCrossesDay", "2024-03-01T01:59:58+02:00", k_leap_day_seconds, 0},
        ParseCase{"MinusOffset", "2024-02-29T18:29:58.5-05:30", k_leap_day_seconds, 500'000'000},
        ParseCase{"LowerCase", "2024-02-29t23:59:58z", k_leap_day_seconds, 0},
        ParseCase{"SpaceSeparator", "2024-02-29 23:59:58Z", k_leap_day_seconds, 0},
        ParseCase{"ExtraDigitsCutOff", "2024-02-29T23:59:58.1234567899Z", k_leap_day_seconds,
                  123'456'789},
        ParseCase{"LeapSecond", "2024-02-29T23:59:60Z", k_leap_day_seconds + 2, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

struct BadCase {
  const char* name;
  const char* text;
  const char* message;
};

class TimeParseErrors : public ::testing::TestWithParam<BadCase> {};

// Each bad input must fail with exactly the listed message.
TEST_P(TimeParseErrors, NameWhatIsWrong) {
  auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(error_of(parsed), GetParam().message);
}

// A missing zone reads as premature end of input, and a dot with no digits as an invalid
// character. A trailing space is reported as trailing input. Day, month, hour and offset-hour
// limits fail as out of range, as do the years 9999 and 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParseErrors,
    ::testing::Values(
        BadCase{"Empty", "", "premature end of input"},
        BadCase{"NoZone", "2024-02-29T23:59:58", "premature end of input"},
        BadCase{"NoFractionDigits", "2024-02-29T23:59:58.Z", "input contains invalid characters"},
        BadCase{"Letters", "2024-0a-29T23:59:58Z", "input contains invalid characters"},
        BadCase{"Trailing", "2024-02-29T23:59:58Z ", "trailing input"},
        BadCase{"NotLeapYear", "2023-02-29T00:00:00Z", "input is out of range"},
        BadCase{"Month13", "2024-13-01T00:00:00Z", "input is out of range"},
        BadCase{"Hour24", "2024-01-01T24:00:00Z", "input is out of range"},
        BadCase{"OffsetHour", "2024-01-01T00:00:00+24:00", "input is out of range"},
        BadCase{"Year9999", "9999-12-31T23:59:59Z", "input is out of range"},
        BadCase{"Year1000", "1000-01-01T00:00:00Z", "input is out of range"}),
    [](const ::testing::TestParamInfo<BadCase>& param) { return param.param.name; });

}  // namespace
}  // namespace qmx
