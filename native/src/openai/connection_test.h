#pragma once

// The connection test of an OpenAI API key: one GET /v1/models with the key, judged by the
// status line alone.

#include <string>

#include "support/result.h"

namespace qmx {

struct ConnectionTestResult {
  bool ok = false;
  std::string message;
};

// A blank key gives {false, "Add an OpenAI API key first."} without sending anything; a status
// of 200 to 299 gives {true, "OpenAI connection successful."}; any other status gives
// {false, "OpenAI returned HTTP {}."} with the status and its reason phrase. Fails, with the HTTP
// client's description of the failure, only when no response arrives at all. The request has no
// time limit of its own, and the body of the response is never read.
Result<ConnectionTestResult> test_openai_connection(const std::string& api_key);

// {"ok":…,"message":…} as compact JSON.
std::string connection_test_json(const ConnectionTestResult& result);

}  // namespace qmx
