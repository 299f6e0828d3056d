#include "batch/commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "batch/planning.h"
#include "support/atomic_write.h"
#include "support/checked_file.h"
#include "support/data_folder.h"

namespace qmx {

namespace {

constexpr std::string_view k_cancel_event = "batch-cancel-requested";
constexpr std::string_view k_report_json_name = "completion-report.json";
constexpr std::string_view k_no_report = "No completion report exists yet.";
constexpr std::string_view k_no_output = "Translated file does not exist yet: {}";

}  // namespace

Result<CompletionReport> start_batch_worker(const AppContext& context, const BatchOptions& options,
                                            const CancelFlag& cancel_requested) {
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
  runtime.cancel_requested->exchange(false);
  // The body holds its own references: the flag and the context outlive nothing here.
  return run_blocking([context, flag = runtime.cancel_requested, options = std::move(options)] {
    return start_batch_worker(context, options, flag);
  });
}

Result<CompletionReport> resume_batch(const AppContext& context, const BatchRuntime& runtime,
                                      std::string api_key, const RunBlocking& run_blocking) {
  runtime.cancel_requested->exchange(false);
  return run_blocking([context, flag = runtime.cancel_requested, key = std::move(api_key)] {
    return resume_batch_worker(context, key, flag);
  });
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
  std::error_code ec;
  const auto checked =
      std::filesystem::weakly_canonical(std::filesystem::absolute(destination), ec);
  if (ec) return fail(ec.message());
  return save_translated_file(output, destination, checked);
}

Result<std::string> save_translated_file(const std::string& output, const std::string& destination,
                                         const std::filesystem::path& checked_destination) {
  if (!has_metadata(output)) return fail(fmt::format(k_no_output, output));
  QMX_TRY(create_folder_tree(std::filesystem::path(destination).parent_path().string()));
  const std::string bytes = QMX_TRY(read_file_bytes(output));
  QMX_TRY(replace_checked_entry(checked_destination, bytes));
  return destination;
}

}  // namespace qmx
