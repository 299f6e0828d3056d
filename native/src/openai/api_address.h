#pragma once

// The address of the OpenAI API that the provider and the connection test send to.

#include <string>
#include <string_view>

#include "support/result.h"

namespace qmx {

// "https://api.openai.com", or the value of QMX_OPENAI_BASE_URL when that is set, joined with
// `path`. The address may hold only a scheme, a host and a port; plain http is accepted only for
// a loopback host (localhost, 127.0.0.0/8, ::1) so that a key never travels in the clear.
// Fails with a message naming QMX_OPENAI_BASE_URL when the address is refused.
Result<std::string> openai_request_url(std::string_view path);

}  // namespace qmx
