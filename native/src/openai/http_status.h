#pragma once

// Reason phrases of HTTP status codes, as registered with IANA.

#include <string>
#include <string_view>

namespace qmx {

// The registered reason phrase of `status`, or "<unknown status code>" for a code that has none.
std::string_view reason_phrase(long status);

// The status as shown to the user: its number, one blank and its reason phrase ("401
// Unauthorized").
std::string status_text(long status);

}  // namespace qmx
