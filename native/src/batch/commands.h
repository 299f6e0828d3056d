#pragma once

// The batch commands: start and resume (long: the batch runs on the runtime's pool for blocking
// work while the caller's task waits), cancel, the report's path, and saving a finished
// translation where the user wants it.

#include <filesystem>
#include <functional>
#include <string>

#include "batch/runner.h"
#include "batch_state/batch_state.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// Runs a batch body on a thread of the pool for blocking work and waits for its end; a body that
// ends abnormally gives the runtime's description of that end ("task {n} panicked ..."). The
// application passes a function that holds its own reference to the runtime and hands the body to
// `runtime->run_blocking<CompletionReport>(std::move(work))`; tests may run the body in place.
using RunBlocking =
    std::function<Result<CompletionReport>(std::function<Result<CompletionReport>()>)>;

// The batch bodies, run on the blocking thread. Start: creates the output folder (the system's
// text on failure), plans, saves the new state, runs it. Resume: loads the state file, gives its
// options `api_key`, runs it; nothing is planned again.
Result<CompletionReport> start_batch_worker(const AppContext& context, const BatchOptions& options,
                                            const CancelFlag& cancel_requested);
Result<CompletionReport> resume_batch_worker(const AppContext& context, std::string api_key,
                                             const CancelFlag& cancel_requested);

// Take the data folder's batch lock, clear the cancel flag, then run the worker through
// `run_blocking` and wait for it. While another batch runs with the same data folder (in this
// process or another), the call fails with "Another window is running a batch with this data
// folder. Wait for it to finish, or cancel it in that window, before starting or resuming a
// batch." and changes nothing (the application refuses a second batch of its own window
// earlier, in words of its own).
Result<CompletionReport> start_batch(const AppContext& context, const BatchRuntime& runtime,
                                     BatchOptions options, const RunBlocking& run_blocking);
Result<CompletionReport> resume_batch(const AppContext& context, const BatchRuntime& runtime,
                                      std::string api_key, const RunBlocking& run_blocking);

// Whether a batch holds the data folder's batch lock now. The lock is taken and let go at once
// to find out; a data folder without a lock file answers false and is not touched.
Result<bool> batch_lock_held(const AppContext& context);

// Sets the cancel flag, then emits "batch-cancel-requested" with `true`; a failed emit is the
// result, the flag stays set all the same.
Status cancel_batch(const AppContext& context, const BatchRuntime& runtime);

// The full path of "completion-report.json", or "No completion report exists yet." The file is
// not read.
Result<std::string> export_report(const AppContext& context);

// Copies the finished file `output` to `destination` (creating its folder) and answers the
// destination. The copy replaces the destination in one rename, so a destination that is the
// output itself, or a link to it, stays whole, and a failed copy leaves an earlier destination
// as it was; what an earlier save of the same name left there when it was killed before its
// rename is removed. Fails with "Translated file does not exist yet: {}", check_path_text's
// message, or the system's error text ("{} is not a regular file" for a FIFO or a device).
Result<std::string> save_translated_file(const std::string& output, const std::string& destination);
// The same for a destination that was checked and resolved to `checked_destination`: the copy is
// written into that path's folder only while the folder is still the one that was checked, and
// it replaces whatever entry holds the name there, a symbolic link included, rather than
// following it (support/checked_file.h).
Result<std::string> save_translated_file(const std::string& output, const std::string& destination,
                                         const std::filesystem::path& checked_destination);

}  // namespace qmx
