/*
 * Converts between nanosecond UTC time points and RFC 3339 text. Parsing walks the fixed-width
 * fields with Reader, which keeps only the first error, then reads the optional fraction and the
 * required zone, range-checks the fields, and turns the civil date into epoch seconds before
 * removing the zone offset. Formatting splits the time into a day and the time since midnight and
 * prints the shortest exact fraction.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace qmx {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr int64_t k_nanos_per_second = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; the caller has checked that they are there.
int64_t read_digits(std::string_view text, size_t pos, size_t count) {
  int64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value * 10 + (text[pos + i] - '0');
  return value;
}

// A small cursor over the text that reports the first thing wrong with it.
struct Reader {
  std::string_view text;
  size_t pos = 0;
  std::string error;

  // All count characters are checked before any is read, so a failure leaves pos where it was.
  bool digits(size_t count, int64_t& value) {
    for (size_t i = 0; i < count; ++i) {
      if (pos + i >= text.size()) return set("premature end of input");
      if (!is_digit(text[pos + i])) return set("input contains invalid characters");
    }
    value = read_digits(text, pos, count);
    pos += count;
    return true;
  }

  bool literal(std::string_view accepted) {
    if (pos >= text.size()) return set("premature end of input");
    if (accepted.find(text[pos]) == std::string_view::npos) {
      return set("input contains invalid characters");
    }
    ++pos;
    return true;
  }

  // Only the first message is kept, and false is returned so that checks chain with &&: the first
  // failing step stops the rest.
  bool set(const char* message) {
    if (error.empty()) error = message;
    return false;
  }
};

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime time) {
  // floor, not truncation, keeps times before 1970 on the right day: one nanosecond before the
  // epoch gives 1969-12-31T23:59:59.999999999Z.
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day};
  const auto since_midnight = time - day;
  const auto whole = std::chrono::floor<seconds>(since_midnight);
  const int64_t nanos = (since_midnight - whole).count();
  const int64_t second_of_day = whole.count();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  // The width follows from divisibility: 120000000 ns is a whole number of milliseconds and prints
  // .120, while 120000 ns prints .000120.
  if (nanos == 0) {
    // No fraction at all.
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r{text};
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Office and other writers use 't' and ' ' between date and time as well as 'T'.
  const bool fields = r.digits(4, year) && r.literal("-") && r.digits(2, month) && r.literal("-") &&
                      r.digits(2, day) && r.literal("Tt ") && r.digits(2, hour) && r.literal(":") &&
                      r.digits(2, minute) && r.literal(":") && r.digits(2, second);
  if (!fields) return fail(r.error);

  int64_t nanos = 0;
  if (r.pos < text.size() && text[r.pos] == '.') {
    ++r.pos;
    size_t count = 0;
    while (r.pos < text.size() && is_digit(text[r.pos])) {
      // Digits beyond the ninth are below a nanosecond and are cut off.
      if (count < 9) nanos = nanos * 10 + (text[r.pos] - '0');
      ++count;
      ++r.pos;
    }
    // A '.' must be followed by at least one digit.
    if (count == 0) {
      return fail(r.pos < text.size() ? "input contains invalid characters"
                                      : "premature end of input");
    }
    // Fewer than nine digits are scaled up to nanoseconds: ".5" reads 5 with count 1 and becomes
    // 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  // A zone suffix is required, so a bare local time fails here.
  if (r.pos >= text.size()) return fail("premature end of input");
  const char zone = text[r.pos];
  if (zone == 'Z' || zone == 'z') {
    ++r.pos;
  } else if (zone == '+' || zone == '-') {
    ++r.pos;
    int64_t offset_hours = 0, offset_minutes = 0;
    if (!(r.digits(2, offset_hours) && r.literal(":") && r.digits(2, offset_minutes))) {
      return fail(r.error);
    }
    if (offset_hours > 23 || offset_minutes > 59) return fail("input is out of range");
    // "+05:30" gives 19800 seconds and "-05:30" gives -19800.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (zone == '-' ? -1 : 1);
  } else {
    return fail("input contains invalid characters");
  }
  if (r.pos != text.size()) return fail("trailing input");

  // A leap second (:60) is accepted as the first instant of the next minute.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) {
    return fail("input is out of range");
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() checks the day against the month and leap years, so February 30, and February 29 of
  // 2023, fail.
  if (day < 1 || !date.ok()) return fail("input is out of range");

  const int64_t epoch_days = sys_days{date}.time_since_epoch().count();
  // A second of 60 simply adds one more second, landing on the next minute's first instant.
  const int64_t local_seconds = epoch_days * 86'400 + hour * 3600 + minute * 60 + second;
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00Z.
  const int64_t utc_seconds = local_seconds - offset_seconds;
  // A nanosecond time point holds about 292 years on either side of 1970.
  constexpr int64_t max_seconds = std::numeric_limits<int64_t>::max() / k_nanos_per_second - 1;
  if (utc_seconds > max_seconds || utc_seconds < -max_seconds) {
    return fail("input is out of range");
  }
  return UtcTime{nanoseconds{utc_seconds * k_nanos_per_second + nanos}};
}

}  // namespace qmx
