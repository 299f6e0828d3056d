#pragma once

// UTC date-times with nanosecond precision and their RFC 3339 text.

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qmx {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

UtcTime utc_now();

// "2024-05-01T09:30:00Z", "...:00.120Z", "...:00.000120Z" or "...:00.000000120Z": the fraction
// has 0, 3, 6 or 9 digits, the fewest that show it exactly.
std::string format_rfc3339(UtcTime time);

// Reads RFC 3339 text with any zone suffix ("Z", "z", "+02:00", "-05:30") into UTC. Fractions
// beyond nanoseconds are cut off. Fails with "premature end of input", "input contains invalid
// characters", "trailing input" or "input is out of range" (also for dates that a nanosecond
// time point cannot hold, before 1677 or after 2262).
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace qmx
