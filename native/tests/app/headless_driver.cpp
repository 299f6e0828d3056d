/*
 * Runs registered commands without a front end so tests can dispatch a command, await its answer
 * and inspect emitted events. The driver builds a command context rooted in a temporary folder,
 * with a recording emitter, managed runtimes and a path guard that accepts any path. start pairs
 * each command's one-shot responder with a PendingCall sharing its state, and call blocks on that
 * state. The destructor waits on every handled call it started.
 */
#include "app/headless_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/batch_session.h"
#include "app/runtime.h"
#include "support/data_folder.h"

namespace qmx::test {

namespace fs = std::filesystem;

// Long enough for any batch of the tests under a sanitizer; reached only by a hang.
constexpr auto k_answer_limit = std::chrono::minutes(1);

// The record and hook are taken under the lock, but the hook runs after release, so a hook calling
// events() or payloads() cannot deadlock on the non-recursive mutex. Once fail_emits_with is set,
// every emit returns that failure unrecorded.
Status RecordingEmitter::emit(std::string_view event, std::string_view payload_json) {
  RecordedEvent recorded{std::string(event), std::string(payload_json)};
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    m_events.push_back(recorded);
    hook = m_hook;
  }
  if (hook) hook(recorded);
  return {};
}

std::vector<RecordedEvent> RecordingEmitter::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<std::string> RecordingEmitter::payloads(std::string_view event) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const RecordedEvent& recorded : m_events) {
    if (recorded.name == event) out.push_back(recorded.payload);
  }
  return out;
}

void RecordingEmitter::set_hook(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

void RecordingEmitter::fail_emits_with(std::string message) {
  std::lock_guard lock(m_mutex);
  m_failure = std::move(message);
}

struct PendingCall::State {
  std::string name;
  bool handled = false;
  mutable std::mutex mutex;
  mutable std::condition_variable answered;
  std::optional<Result<std::string>> answer;
};

// handled is written only in start before the PendingCall is returned, so it is read unlocked.
bool PendingCall::handled() const { return m_state->handled; }

bool PendingCall::answered() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->answer.has_value();
}

Result<std::string> PendingCall::wait() const {
  std::unique_lock lock(m_state->mutex);
  // The predicate covers spurious wakeups and answers given before waiting began; after
  // k_answer_limit a test failure is recorded instead of hanging.
  if (!m_state->answered.wait_for(lock, k_answer_limit,
                                  [&] { return m_state->answer.has_value(); })) {
    ADD_FAILURE() << m_state->name << " was not answered";
    return fail("no answer");
  }
  return *m_state->answer;
}

HeadlessDriver::HeadlessDriver() {
  fs::create_directories(work_folder());
  // data_folder() appends k_app_identifier to this same root/local directory.
  m_context.local_data_folder = [folder = m_root.path() / "local"]() -> Result<fs::path> {
    return folder;
  };
  m_context.emitter = m_emitter;
  m_context.state->manage(m_runtime);
  // As start-up does: the asynchronous commands run on the one runtime registered here.
  m_context.state->manage(std::make_shared<AsyncRuntime>());
  m_context.state->manage(std::make_shared<BatchSession>());
  m_context.path_guard = allow_every_path();
}

PathGuard allow_every_path() {
  // weakly_canonical lets paths that do not exist yet resolve; any filesystem error becomes a
  // failed Result, and all three guard slots share this resolver.
  auto resolve = [](std::string_view path) -> Result<fs::path> {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return fail(ec.message());
    return resolved;
  };
  return PathGuard{resolve, resolve, resolve};
}

HeadlessDriver::~HeadlessDriver() {
  for (const PendingCall& pending : m_calls) {
    // Unhandled calls never get an answer, so only handled ones are waited on.
    if (pending.handled()) pending.wait();
  }
}

fs::path HeadlessDriver::data_folder() const {
  return m_root.path() / "local" / std::string(k_app_identifier);
}

std::string HeadlessDriver::data_file(const std::string& name) const {
  return (data_folder() / name).string();
}

std::pair<PendingCall, Responder> HeadlessDriver::open_call(std::string_view name) {
  auto state = std::make_shared<PendingCall::State>();
  state->name = std::string(name);
  Responder respond = [state](Result<std::string> answer) {
    std::lock_guard lock(state->mutex);
    // A second answer is reported as a test failure and dropped, keeping the first.
    if (state->answer) {
      ADD_FAILURE() << state->name << " was answered twice";
      return;
    }
    state->answer = std::move(answer);
    state->answered.notify_all();
  };
  return {PendingCall(state), std::move(respond)};
}

PendingCall HeadlessDriver::start(std::string_view name, CommandPayload payload) {
  auto [pending, respond] = open_call(name);
  pending.m_state->handled =
      dispatch_command(name, std::move(payload), m_context, std::move(respond));
  m_calls.push_back(pending);
  return pending;
}

Result<std::string> HeadlessDriver::call(std::string_view name, CommandPayload payload) {
  const PendingCall pending = start(name, std::move(payload));
  if (!pending.handled()) {
    // An unmatched command must not answer.
    EXPECT_FALSE(pending.answered()) << name << " was answered although it was not handled";
    return fail(fmt::format("Command {} not found", name));
  }
  return pending.wait();
}

}  // namespace qmx::test
