#pragma once

// What this process knows of its own batch, for a page that is loaded again while the batch runs
// or after it ended (the page's process can die and be replaced; the batch runs on in ours):
// whether a batch runs, its newest job list, whether a cancel was asked for, and how it ended.
// Also the page's form as the user left it, kept in memory only (it holds the API key), so a
// page loaded again can fill it in, and the last answer of each call whose outcome the page
// shows, so that a page loaded again before an answer reached it still shows it. Nothing here is
// written to a file: a new start of the program begins with none of it. Start-up registers one
// session in the state registry; every method may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// Whether the data folder's batch lock is held, by this process or another.
enum class BatchLock { free, held };

class BatchSession {
 public:
  // A batch of this process begins: no job list and no outcome yet, no cancel asked for; every
  // kept answer is from before it.
  void begin();
  // The newest "batch-progress" job list of the running batch (its compact JSON).
  void record_progress(std::string jobs_json);
  // A cancel was asked for; kept only while a batch runs.
  void record_cancel();
  // The running batch ended with `answer`: the report as compact JSON, or the message that
  // rejected the call. Every call waiting for the end is answered with it.
  void end(const Result<std::string>& answer);

  bool running() const;
  // Answers `respond` with the running batch's outcome when it ends; at once with the outcome of
  // the last batch when none runs, or with "No batch has run in this window." when none ever did.
  void when_ended(Responder respond);

  // {"running", "cancel_requested", "jobs" (null before the first list), "outcome" (null, or
  // {"report": ...} or {"error": "..."}), "other_window", "answers"} as compact JSON;
  // "other_window" is whether `lock` is held when this window runs no batch (the lock is then
  // another process's), else false. "answers" lists the kept answers, oldest first, each as
  // {"command", "args", "before_batch", "value"} or with "error" in place of "value";
  // "before_batch" tells whether the session's batch began after it.
  std::string describe(BatchLock lock) const;

  // The answer of a call of `command` with the arguments `args_json` (compact JSON): its value
  // as compact JSON, or the message that refused it. It replaces the one kept for `command`.
  void keep_answer(std::string_view command, std::string args_json,
                   const Result<std::string>& answer);

  // The form as the page sent it (a JSON object, as compact JSON text).
  void keep_form(std::string form_json);
  // The form kept last, or "null".
  std::string form() const;

 private:
  mutable std::mutex m_mutex;
  bool m_running = false;
  bool m_cancel_requested = false;
  std::optional<std::string> m_jobs;
  std::optional<Result<std::string>> m_outcome;
  std::vector<Responder> m_waiting;
  std::string m_form = "null";
  struct KeptAnswer {
    std::string command;
    std::string args;
    Result<std::string> answer;
    bool before_batch = false;
  };
  std::vector<KeptAnswer> m_answers;
};

// Forwards every event to `inner` and keeps each "batch-progress" job list in `session` first,
// so that the session is never behind what the page was sent.
std::shared_ptr<EventEmitter> make_session_emitter(std::shared_ptr<BatchSession> session,
                                                   std::shared_ptr<EventEmitter> inner);

}  // namespace qmx
