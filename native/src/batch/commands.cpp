#include "batch/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "batch/planning.h"
#include "support/atomic_write.h"
#include "support/checked_file.h"
#include "support/data_folder.h"
#include "support/file.h"

namespace qmx {

namespace {

constexpr std::string_view k_cancel_event = "batch-cancel-requested";
constexpr std::string_view k_no_report = "No completion report exists yet.";
constexpr std::string_view k_no_output = "Translated file does not exist yet: {}";
// The window's own batch is refused before the lock is asked for, so a lock held elsewhere is
// another process's: another window of the program.
constexpr std::string_view k_batch_running =
    "Another window is running a batch with this data folder. Wait for it to finish, or cancel "
    "it in that window, before starting or resuming a batch.";
// Held locked while a batch runs, so that one state file has one runner at a time, across the
// processes of the program as well; the system lets go of it when the process ends.
constexpr std::string_view k_batch_lock_name = "batch-state.lock";

// The data folder's batch lock, taken for the batch about to run, or k_batch_running. A resume
// needs no lock without a data folder: no batch can be running there, and without a state file
// the resume fails anyway, so the folder is not made for it.
Result<std::shared_ptr<OpenFile>> take_batch_lock(const AppContext& context, AbsentFolder absent) {
  std::optional<OpenFile> lock =
      QMX_TRY(lock_data_file(context, k_batch_lock_name, absent, std::chrono::milliseconds(0)));
  if (!lock) return fail(std::string(k_batch_running));
  return std::make_shared<OpenFile>(std::move(*lock));
}

}  // namespace

Result<CompletionReport> start_batch_worker(const AppContext& context, const BatchOptions& options,
                                            const CancelFlag& cancel_requested) {
  QMX_TRY(check_option_paths(options));
  QMX_TRY(create_folder_tree(options.output_root));
  BatchState state = QMX_TRY(plan_batch(context, options));
  QMX_TRY(save_batch_state(context, state));
  return run_batch(context, cancel_requested, state);
}

Result<CompletionReport> resume_batch_worker(const AppContext& context, std::string api_key,
                                             const CancelFlag& cancel_requested) {
  BatchState state = QMX_TRY(load_batch_state(context));
  state.options.api_key = std::move(api_key);
  return run_batch(context, cancel_requested, state);
}

Result<CompletionReport> start_batch(const AppContext& context, const BatchRuntime& runtime,
                                     BatchOptions options, const RunBlocking& run_blocking) {
  // Taken before the flag is cleared: a refused start must not undo a cancel meant for the
  // batch that runs.
  const auto lock = QMX_TRY(take_batch_lock(context, AbsentFolder::create));
  runtime.cancel_requested->exchange(false);
  // The body holds its own references: the flag and the context outlive nothing here. It lets
  // go of the lock before the answer is sent, so that the page may start again at once.
  return run_blocking(
      [context, flag = runtime.cancel_requested, options = std::move(options), lock] {
        auto report = start_batch_worker(context, options, flag);
        *lock = OpenFile();
        return report;
      });
}

Result<CompletionReport> resume_batch(const AppContext& context, const BatchRuntime& runtime,
                                      std::string api_key, const RunBlocking& run_blocking) {
  const auto lock = QMX_TRY(take_batch_lock(context, AbsentFolder::skip));
  runtime.cancel_requested->exchange(false);
  return run_blocking([context, flag = runtime.cancel_requested, key = std::move(api_key), lock] {
    auto report = resume_batch_worker(context, key, flag);
    *lock = OpenFile();
    return report;
  });
}

Result<bool> batch_lock_held(const AppContext& context) {
  const auto path = QMX_TRY(app_data_path(context, k_batch_lock_name));
  // No lock file: no batch has ever run with this data folder.
  if (!has_metadata(path)) return false;
  const std::optional<OpenFile> lock =
      QMX_TRY(lock_file_within(path.string(), std::chrono::milliseconds(0)));
  return !lock.has_value();
}

Status cancel_batch(const AppContext& context, const BatchRuntime& runtime) {
  runtime.cancel_requested->exchange(true);
  if (!context.emitter) return {};
  return context.emitter->emit(k_cancel_event, "true");
}

Result<std::string> export_report(const AppContext& context) {
  const auto path = QMX_TRY(app_data_path(context, k_report_json_name));
  if (!has_metadata(path)) return fail(std::string(k_no_report));
  return path.string();
}

Result<std::string> save_translated_file(const std::string& output,
                                         const std::string& destination) {
  QMX_TRY(check_path_text(destination));
  std::error_code ec;
  const auto checked =
      std::filesystem::weakly_canonical(std::filesystem::absolute(destination), ec);
  if (ec) return fail(ec.message());
  return save_translated_file(output, destination, checked);
}

Result<std::string> save_translated_file(const std::string& output, const std::string& destination,
                                         const std::filesystem::path& checked_destination) {
  QMX_TRY(check_path_text(output));
  QMX_TRY(check_path_text(destination));
  if (!has_metadata(output)) return fail(fmt::format(k_no_output, output));
  QMX_TRY(create_folder_tree(std::filesystem::path(destination).parent_path().string()));
  const std::string bytes = QMX_TRY(read_file_bytes(output));
  QMX_TRY(replace_checked_entry(checked_destination, bytes));
  return destination;
}

}  // namespace qmx
