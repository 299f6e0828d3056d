#pragma once

// The one door from the page to the program's own commands: a command name, its JSON argument
// payload, the application context and a responder that is called exactly once.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// The page's arguments: normally a JSON value (an object), or raw bytes when the page sent a
// binary payload.
using CommandPayload = std::variant<Json, std::string>;

// Settles one call: a value is the answer as compact JSON text ("null", "\"text\"", "{...}"); an
// error is the rejection's message text, which the shell hands to the page as a JSON string.
using Responder = std::function<void(Result<std::string>)>;

// The answer forms shared by the commands and the shell's services: "null", and a text as a JSON
// string.
std::string null_answer();
std::string text_answer(std::string_view text);

// True when `name` is one of the program's commands: the call has been answered or will be (the
// asynchronous commands answer from a task of the runtime). False, with `respond` never called,
// for any other name; the shell then rejects the call with "Command {} not found".
bool dispatch_command(std::string_view name, CommandPayload payload, const AppContext& context,
                      Responder respond);

}  // namespace qmx
