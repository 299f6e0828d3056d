#include "app/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "app/batch_session.h"
#include "app/runtime.h"
#include "app/stores.h"
#include "approvals/approval.h"
#include "approvals/review_pack.h"
#include "batch/commands.h"
#include "batch/estimate.h"
#include "batch_state/batch_state.h"
#include "openai/connection_test.h"

namespace qmx {

namespace {

// Rejections formed here when an argument cannot be read: the key, the command and the reason.
constexpr std::string_view k_invalid_args = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view k_missing_key = "command {} missing required key {}";
constexpr std::string_view k_bytes_payload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
// Start-up registers the one BatchRuntime before the page can call anything; without it the
// batch commands cannot share their cancel flag.
constexpr std::string_view k_no_task_runtime =
    "command {} needs the asynchronous runtime, which was not registered";
constexpr std::string_view k_no_batch_runtime =
    "command {} needs the shared batch runtime, which was not registered";
constexpr std::string_view k_no_batch_session =
    "command {} needs the batch session, which was not registered";
// This window runs a batch already: its page shows it, with its Cancel.
constexpr std::string_view k_batch_running_here =
    "A batch is already running in this window. Wait for it to finish, or cancel it, before "
    "starting or resuming a batch.";
// The page names paths; these refuse the ones the user did not choose.
constexpr std::string_view k_unguarded = "{} cannot be checked: no path guard is installed";
constexpr std::string_view k_not_finished_output =
    "Saving {} is not allowed: it is not the output of a completed or unchanged job of the last "
    "batch";
// A body that throws is a fault of our own; its call is still settled, once.
constexpr std::string_view k_command_threw = "command {} failed unexpectedly: {}";

// One call as a command's row sees it.
struct Call {
  std::string_view name;
  const CommandPayload& payload;
  const AppContext& context;
};

// What a row gives back: the answer as compact JSON, or the message that rejects the call.
using Answer = Result<std::string>;

std::string invalid_args(const Call& call, std::string_view key, std::string_view reason) {
  return fmt::format(k_invalid_args, key, call.name, reason);
}

// The JSON value of one argument key. Raw bytes carry no keys, and neither does a payload that
// is not an object.
Result<const Json*> argument(const Call& call, std::string_view key) {
  if (std::holds_alternative<std::string>(call.payload)) {
    return fail(invalid_args(call, key, fmt::format(k_bytes_payload, call.name, key)));
  }
  const Json& arguments = std::get<Json>(call.payload);
  const Json* value = arguments.is_object() ? find_field(arguments, key) : nullptr;
  if (value == nullptr) {
    return fail(invalid_args(call, key, fmt::format(k_missing_key, call.name, key)));
  }
  return value;
}

// An argument read by `read` (a JSON reader such as json_text); the reader's message becomes the
// reason of the rejection.
template <class Reader>
auto read_argument(const Call& call, std::string_view key, Reader read)
    -> decltype(read(std::declval<const Json&>())) {
  const Json* value = QMX_TRY(argument(call, key));
  auto parsed = read(*value);
  if (!parsed) return fail(invalid_args(call, key, parsed.error()));
  return parsed;
}

Result<std::string> text_argument(const Call& call, std::string_view key) {
  return read_argument(call, key, json_text);
}

Answer answer_null(Status status) {
  if (!status) return fail(std::move(status.error()));
  return null_answer();
}

Answer answer_text(Result<std::string> text) {
  if (!text) return fail(std::move(text.error()));
  return text_answer(*text);
}

// The shared BatchRuntime, looked up by its type at each call.
Result<std::shared_ptr<BatchRuntime>> batch_runtime(const Call& call) {
  auto runtime = call.context.state->get<BatchRuntime>();
  if (runtime == nullptr) return fail(fmt::format(k_no_batch_runtime, call.name));
  return runtime;
}

Result<std::shared_ptr<BatchSession>> batch_session(const Call& call) {
  auto session = call.context.state->get<BatchSession>();
  if (session == nullptr) return fail(fmt::format(k_no_batch_session, call.name));
  return session;
}

// The runtime registered at start-up; null when none was.
std::shared_ptr<AsyncRuntime> task_runtime(const AppContext& context) {
  return context.state->get<AsyncRuntime>();
}

Answer answer_report(Result<CompletionReport> report) {
  if (!report) return fail(std::move(report.error()));
  return to_compact_json(completion_report_to_json(*report));
}

// A start or resume body: the command's batch function, given the context whose emitter keeps
// the session's job list and the way to the blocking pool.
using SessionBatch = std::function<Result<CompletionReport>(const AppContext&, const RunBlocking&)>;

// Runs a batch as this window's session: the session begins once the batch is handed to the
// blocking pool (a start refused before that, by the batch lock, leaves the session alone), keeps
// every job list the batch sends, and ends with the call's answer, which a page loaded again
// meanwhile receives too.
Answer run_in_session(const Call& call, const std::shared_ptr<BatchSession>& session,
                      const SessionBatch& batch) {
  if (session->running()) return fail(std::string(k_batch_running_here));
  AppContext context = call.context;
  context.emitter = make_session_emitter(session, context.emitter);
  bool began = false;
  // Called, and waited for, inside `batch`: the references outlive it.
  const RunBlocking run_blocking =
      [&, runtime = task_runtime(call.context)](std::function<Result<CompletionReport>()> work) {
        session->begin();
        began = true;
        return runtime->run_blocking<CompletionReport>(std::move(work));
      };
  Answer answer = answer_report(batch(context, run_blocking));
  if (began) session->end(answer);
  return answer;
}

// The path guard. Every path of the page that a command reads or writes is checked on the main
// thread, where the shell changes what the user has picked, before the body runs or its task
// starts; the first refusal rejects the call and nothing is read or written.

using PathCheck = std::function<Result<std::filesystem::path>(std::string_view)>;

// A guard without this check refuses: a context that nobody fitted with a guard reaches nothing.
Result<std::filesystem::path> check_path(const PathCheck& check, std::string_view path) {
  if (!check) return fail(fmt::format(k_unguarded, path));
  return check(path);
}

Status guard_documents(const Call& call, const BatchOptions& options) {
  for (const std::string& file : options.files) {
    QMX_TRY(check_path(call.context.path_guard.document, file));
  }
  return {};
}

// A batch reads its documents and writes into its output folder, which must be one the user
// picked (in this session or, kept by the shell, an earlier one).
Status guard_batch_start(const Call& call) {
  auto options = read_argument(call, "options", parse_batch_options);
  // Options that cannot be read are the task's to reject, in the words of its own reading.
  if (!options) return {};
  QMX_TRY(guard_documents(call, *options));
  QMX_TRY(check_path(call.context.path_guard.output_folder, options->output_root));
  return {};
}

// Only a copy the program made itself may be saved elsewhere: the output of a job of the state
// file that completed or was unchanged, named exactly as the state file names it.
Status guard_finished_output(const Call& call, const std::string& output) {
  auto state = load_batch_state(call.context);
  const bool finished =
      state && std::any_of(state->jobs.begin(), state->jobs.end(), [&](const BatchJob& job) {
        return (job.status == job_status::k_completed || job.status == job_status::k_unchanged) &&
               job.output == output;
      });
  if (!finished) return fail(fmt::format(k_not_finished_output, output));
  return {};
}

// The checks of the tasks' paths, made before the task is spawned.
Status guard_task(std::string_view name, const Call& call) {
  if (name == "start_batch") return guard_batch_start(call);
  return {};
}

// The rows of the table, one function per command: read the arguments in order, run the body,
// write its answer.

Answer run_load_settings(const Call& call) {
  const AppSettings settings = QMX_TRY(load_settings(call.context));
  return to_compact_json(app_settings_to_json(settings));
}

Answer run_save_settings(const Call& call) {
  const AppSettings settings = QMX_TRY(read_argument(call, "settings", app_settings_from_json));
  return answer_null(save_settings(call.context, settings));
}

Answer run_load_glossary(const Call& call) { return answer_text(load_glossary(call.context)); }

Answer run_save_glossary(const Call& call) {
  const std::string text = QMX_TRY(text_argument(call, "text"));
  return answer_null(save_glossary(call.context, text));
}

Answer run_load_memory(const Call& call) { return answer_text(load_memory(call.context)); }

Answer run_save_memory(const Call& call) {
  const std::string text = QMX_TRY(text_argument(call, "text"));
  return answer_null(save_memory(call.context, text));
}

Answer run_save_secret_marker(const Call& call) {
  return answer_null(save_secret_marker(call.context));
}

Answer run_load_approvals(const Call& call) {
  const auto records = QMX_TRY(load_approvals(call.context));
  return to_compact_json(approval_records_to_json(records));
}

Answer run_approve_latest_batch(const Call& call) {
  const std::string approved_by = QMX_TRY(text_argument(call, "approvedBy"));
  const auto records = QMX_TRY(approve_latest_batch(call.context, approved_by));
  return to_compact_json(approval_records_to_json(records));
}

Answer run_rollback_approval(const Call& call) {
  const std::string approval_id = QMX_TRY(text_argument(call, "approvalId"));
  const ApprovalRecord record = QMX_TRY(rollback_approval(call.context, approval_id));
  return to_compact_json(approval_record_to_json(record));
}

Answer run_inspect_batch(const Call& call) {
  const BatchOptions options = QMX_TRY(read_argument(call, "options", parse_batch_options));
  QMX_TRY(guard_documents(call, options));
  const BatchEstimate estimate = QMX_TRY(inspect_batch(call.context, options));
  return to_compact_json(batch_estimate_to_json(estimate));
}

Answer run_cancel_batch(const Call& call) {
  const auto runtime = QMX_TRY(batch_runtime(call));
  const auto session = QMX_TRY(batch_session(call));
  session->record_cancel();
  return answer_null(cancel_batch(call.context, *runtime));
}

Answer run_batch_session(const Call& call) {
  const auto session = QMX_TRY(batch_session(call));
  // A data folder that cannot be reached shows no batch elsewhere; the page's next command
  // reports the failure.
  const bool held = batch_lock_held(call.context).value_or(false);
  return session->describe(held ? BatchLock::held : BatchLock::free);
}

Answer run_keep_form(const Call& call) {
  const auto session = QMX_TRY(batch_session(call));
  const Json* form = QMX_TRY(argument(call, "form"));
  if (!form->is_object()) return fail(invalid_args(call, "form", invalid_type(*form, "an object")));
  session->keep_form(to_compact_json(*form));
  return null_answer();
}

Answer run_load_form(const Call& call) {
  const auto session = QMX_TRY(batch_session(call));
  return session->form();
}

Answer run_export_report(const Call& call) { return answer_text(export_report(call.context)); }

Answer run_save_translated_file(const Call& call) {
  const std::string output = QMX_TRY(text_argument(call, "output"));
  const std::string destination = QMX_TRY(text_argument(call, "destination"));
  QMX_TRY(guard_finished_output(call, output));
  const auto checked = QMX_TRY(check_path(call.context.path_guard.save_destination, destination));
  return answer_text(save_translated_file(output, destination, checked));
}

Answer run_export_review_pack(const Call& call) {
  return answer_text(export_review_pack(call.context));
}

Answer run_start_batch(const Call& call) {
  const auto runtime = QMX_TRY(batch_runtime(call));
  const auto session = QMX_TRY(batch_session(call));
  BatchOptions options = QMX_TRY(read_argument(call, "options", parse_batch_options));
  return run_in_session(call, session, [&](const AppContext& context, const RunBlocking& run) {
    return start_batch(context, *runtime, std::move(options), run);
  });
}

Answer run_resume_batch(const Call& call) {
  const auto runtime = QMX_TRY(batch_runtime(call));
  const auto session = QMX_TRY(batch_session(call));
  std::string api_key = QMX_TRY(text_argument(call, "apiKey"));
  return run_in_session(call, session, [&](const AppContext& context, const RunBlocking& run) {
    return resume_batch(context, *runtime, std::move(api_key), run);
  });
}

Answer run_test_openai_connection(const Call& call) {
  const std::string api_key = QMX_TRY(text_argument(call, "apiKey"));
  const ConnectionTestResult result = QMX_TRY(test_openai_connection(api_key));
  return connection_test_json(result);
}

// A call of `await_batch` is answered when this window's batch ends, by the session.
void await_batch(const Call& call, Responder respond) {
  auto session = batch_session(call);
  if (!session) return respond(fail(std::move(session.error())));
  (*session)->when_ended(std::move(respond));
}

enum class Runs { main_thread, task, batch_end };

// Whether the window's batch session keeps the command's last answer for a page loaded again
// before the answer reached it: the answers whose outcome the page shows and whose work a page
// should not have to ask for twice. (The saves of the stores need no keeping: a page loaded
// again reads the stores.)
enum class Kept { nothing, answer };

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*run)(const Call&);
  Kept kept = Kept::nothing;
};

// Every command of the program, in the order in which the page's calls are matched.
constexpr std::array k_commands = {
    Command{"load_settings", Runs::main_thread, run_load_settings},
    Command{"save_settings", Runs::main_thread, run_save_settings},
    Command{"load_glossary", Runs::main_thread, run_load_glossary},
    Command{"save_glossary", Runs::main_thread, run_save_glossary},
    Command{"load_memory", Runs::main_thread, run_load_memory},
    Command{"save_memory", Runs::main_thread, run_save_memory},
    Command{"save_secret_marker", Runs::main_thread, run_save_secret_marker},
    Command{"load_approvals", Runs::main_thread, run_load_approvals},
    Command{"approve_latest_batch", Runs::main_thread, run_approve_latest_batch, Kept::answer},
    Command{"rollback_approval", Runs::main_thread, run_rollback_approval},
    Command{"inspect_batch", Runs::main_thread, run_inspect_batch, Kept::answer},
    Command{"cancel_batch", Runs::main_thread, run_cancel_batch},
    Command{"export_report", Runs::main_thread, run_export_report},
    Command{"save_translated_file", Runs::main_thread, run_save_translated_file},
    Command{"export_review_pack", Runs::main_thread, run_export_review_pack, Kept::answer},
    Command{"batch_session", Runs::main_thread, run_batch_session},
    Command{"keep_form", Runs::main_thread, run_keep_form},
    Command{"load_form", Runs::main_thread, run_load_form},
    Command{"await_batch", Runs::batch_end, nullptr},
    Command{"start_batch", Runs::task, run_start_batch},
    Command{"resume_batch", Runs::task, run_resume_batch},
    Command{"test_openai_connection", Runs::task, run_test_openai_connection},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : k_commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Runs a synchronous row to its end. Our own code passes failures as values; an exception that
// still escapes a body becomes the call's rejection rather than leaving it unanswered. (A task's
// body is guarded by the runtime, which describes such an end in its own words.)
Answer run_guarded(const Command& command, const Call& call) {
  try {
    return command.run(call);
  } catch (const std::exception& error) {
    return fail(fmt::format(k_command_threw, command.name, error.what()));
  } catch (...) {
    return fail(fmt::format(k_command_threw, command.name, "unknown exception"));
  }
}

// Keeps `answer` in the session when the command's answers are kept and the call did not ask
// otherwise: a call whose arguments hold "keep_answer": false (one the page makes only to word
// another answer, such as an inspection of a single document) leaves the kept answer alone.
void keep_in_session(const Command& command, const Call& call, const Answer& answer) {
  if (command.kept != Kept::answer) return;
  const auto session = call.context.state->get<BatchSession>();
  if (session == nullptr) return;
  const Json* arguments = std::get_if<Json>(&call.payload);
  if (arguments == nullptr || !arguments->is_object()) {
    session->keep_answer(command.name, "null", answer);
    return;
  }
  if (const Json* keep = find_field(*arguments, "keep_answer"); keep && *keep == false) return;
  session->keep_answer(command.name, to_compact_json(*arguments), answer);
}

}  // namespace

std::string null_answer() { return "null"; }

std::string text_answer(std::string_view text) { return to_compact_json(Json(text)); }

bool dispatch_command(std::string_view name, CommandPayload payload, const AppContext& context,
                      Responder respond) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (command->runs == Runs::main_thread) {
    const Call call{command->name, payload, context};
    Answer answer = run_guarded(*command, call);
    keep_in_session(*command, call, answer);
    respond(std::move(answer));
    return true;
  }
  if (command->runs == Runs::batch_end) {
    await_batch(Call{command->name, payload, context}, std::move(respond));
    return true;
  }
  if (auto guarded = guard_task(command->name, Call{command->name, payload, context}); !guarded) {
    respond(fail(std::move(guarded.error())));
    return true;
  }
  // The task owns the whole call, since the page's message is gone once we return. The body
  // holds the payload and a copy of the context; the runtime drops it before it settles the call
  // through the responder, so nothing of the call outlives its answer on the worker thread.
  const auto runtime = task_runtime(context);
  if (runtime == nullptr) {
    respond(fail(fmt::format(k_no_task_runtime, command->name)));
    return true;
  }
  runtime->spawn(
      [command, payload = std::move(payload), context]() {
        return command->run(Call{command->name, payload, context});
      },
      std::move(respond));
  return true;
}

}  // namespace qmx
