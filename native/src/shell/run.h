#pragma once

// Start-up of the desktop application: assembles the shell, builds the built-in configuration,
// opens the window "main" and runs the event loop until the window closes.
//
// Fatal start-up failures write one line to the error stream and exit with status 101:
// "unable to create thread with 8MiB stack", "the built-in configuration could not be made: {}",
// "error while running Quillmarch Studio: {}", "could not resolve app local data path: {}" and a
// failing set-up hook's own text. Closing the window exits with status 0.

#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

struct ShellApp;

[[noreturn]] void run();

// The set-up hook: registers the secret vault, whose salt file lies in the data folder. Touches
// no file. Fails with "could not resolve app local data path: {}".
Status setup_secret_vault(ShellApp& app);

// Registers the state that commands share, looked up by type: the batch runtime and the
// asynchronous runtime. Start-up calls it once, before the configuration is built.
void register_shared_state(StateRegistry& state);

}  // namespace qmx
