/*
 * Holds what this process knows of its own batch, guarded by one mutex so that any thread may call
 * in. begin opens a batch; record_progress and record_cancel only take effect between begin and
 * end; end stores the outcome and answers every responder that when_ended queued meanwhile.
 * describe renders the whole state, with the kept answers and the lock, as compact JSON. The
 * session emitter records each progress event before passing it on.
 */
#include "app/batch_session.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "batch_state/batch_state.h"
#include "support/json.h"

namespace qmx {

namespace {

// when_ended answers with this when no batch of this process has ended yet, since m_outcome is
// then empty.
constexpr std::string_view k_no_batch_yet = "No batch has run in this window.";

class SessionEmitter : public EventEmitter {
 public:
  SessionEmitter(std::shared_ptr<BatchSession> session, std::shared_ptr<EventEmitter> inner)
      : m_session(std::move(session)), m_inner(std::move(inner)) {}

  Status emit(std::string_view event, std::string_view payload_json) override {
    if (event == k_batch_progress_event) m_session->record_progress(std::string(payload_json));
    // The job list is already recorded even when there is no inner emitter to forward to.
    if (!m_inner) return {};
    return m_inner->emit(event, payload_json);
  }

 private:
  std::shared_ptr<BatchSession> m_session;
  std::shared_ptr<EventEmitter> m_inner;
};

}  // namespace

void BatchSession::begin() {
  std::lock_guard lock(m_mutex);
  m_running = true;
  m_cancel_requested = false;
  m_jobs.reset();
  m_outcome.reset();
  // Kept answers survive a new batch but are marked as older than it.
  for (KeptAnswer& kept : m_answers) kept.before_batch = true;
}

void BatchSession::record_progress(std::string jobs_json) {
  std::lock_guard lock(m_mutex);
  // Progress arriving after end is dropped, so a late event cannot replace the final job list.
  if (m_running) m_jobs = std::move(jobs_json);
}

void BatchSession::record_cancel() {
  std::lock_guard lock(m_mutex);
  if (m_running) m_cancel_requested = true;
}

void BatchSession::end(const Result<std::string>& answer) {
  std::vector<Responder> waiting;
  {
    std::lock_guard lock(m_mutex);
    m_running = false;
    m_outcome = answer;
    // The exchange empties m_waiting, so a later end cannot answer the same responders twice.
    waiting = std::exchange(m_waiting, {});
  }
  // Answered outside the lock: a responder may call back into the session.
  for (const Responder& respond : waiting) respond(answer);
}

bool BatchSession::running() const {
  std::lock_guard lock(m_mutex);
  return m_running;
}

void BatchSession::when_ended(Responder respond) {
  std::optional<Result<std::string>> outcome;
  {
    std::lock_guard lock(m_mutex);
    if (m_running) {
      m_waiting.push_back(std::move(respond));
      return;
    }
    outcome = m_outcome;
  }
  // The outcome was copied under the lock, so the responder runs without holding it.
  respond(outcome ? *outcome : fail(std::string(k_no_batch_yet)));
}

std::string BatchSession::describe(BatchLock batch_lock) const {
  std::lock_guard lock(m_mutex);
  std::string outcome = "null";
  if (m_outcome) {
    // A report is already compact JSON and is inserted as is; an error message is escaped by going
    // through Json.
    outcome = *m_outcome
                  ? fmt::format(R"({{"report":{}}})", **m_outcome)
                  : fmt::format(R"({{"error":{}}})", to_compact_json(Json(m_outcome->error())));
  }
  std::string answers;
  for (const KeptAnswer& kept : m_answers) {
    if (!answers.empty()) answers += ',';
    // Each answer object is written in two halves: this half ends with a comma, and the value or
    // error half closes the brace.
    answers += fmt::format(R"({{"command":{},"args":{},"before_batch":{},)",
                           to_compact_json(Json(kept.command)), kept.args, kept.before_batch);
    answers += kept.answer
                   ? fmt::format(R"("value":{}}})", *kept.answer)
                   : fmt::format(R"("error":{}}})", to_compact_json(Json(kept.answer.error())));
  }
  return fmt::format(
      R"({{"running":{},"cancel_requested":{},"jobs":{},"outcome":{},"other_window":{},)"
      R"("answers":[{}]}})",
      m_running, m_cancel_requested, m_jobs.value_or("null"), outcome,
      !m_running && batch_lock == BatchLock::held, answers);
}

void BatchSession::keep_answer(std::string_view command, std::string args_json,
                               const Result<std::string>& answer) {
  std::lock_guard lock(m_mutex);
  // Erasing before appending keeps one answer per command and moves a replaced command to the end,
  // so the list runs from least to most recently kept.
  std::erase_if(m_answers, [&](const KeptAnswer& kept) { return kept.command == command; });
  m_answers.push_back(KeptAnswer{std::string(command), std::move(args_json), answer});
}

void BatchSession::keep_form(std::string form_json) {
  std::lock_guard lock(m_mutex);
  m_form = std::move(form_json);
}

std::string BatchSession::form() const {
  std::lock_guard lock(m_mutex);
  return m_form;
}

std::shared_ptr<EventEmitter> make_session_emitter(std::shared_ptr<BatchSession> session,
                                                   std::shared_ptr<EventEmitter> inner) {
  return std::make_shared<SessionEmitter>(std::move(session), std::move(inner));
}

}  // namespace qmx
