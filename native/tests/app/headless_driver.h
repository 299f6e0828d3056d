#pragma once

// Drives dispatch_command the way the desktop shell does, with no window: a temporary data
// folder, an emitter that records every event, the shared BatchRuntime in the state registry,
// and responders that record each call's answer and fail the test when one is called twice.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch.h"
#include "batch_state/batch_state.h"
#include "support/app_context.h"
#include "test_support/test_support.h"

namespace qmx::test {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingEmitter : public EventEmitter {
 public:
  Status emit(std::string_view event, std::string_view payload_json) override;

  std::vector<RecordedEvent> events() const;
  // Every recorded event with this name, payloads only.
  std::vector<std::string> payloads(std::string_view event) const;

  // Runs on the emitting thread after each event is recorded, outside the emitter's lock, so
  // that a test can act (or hold the emitting thread) at a known point of a batch.
  void set_hook(std::function<void(const RecordedEvent&)> hook);
  // Makes every later emit fail with this message (the window is gone, say).
  void fail_emits_with(std::string message);

 private:
  mutable std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
  std::function<void(const RecordedEvent&)> m_hook;
  std::optional<std::string> m_failure;
};

// One call fed to the dispatcher, answered now or later.
class PendingCall {
 public:
  struct State;
  explicit PendingCall(std::shared_ptr<State> state) : m_state(std::move(state)) {}

  bool handled() const;
  bool answered() const;
  // The answer; fails the test (and gives the rejection "no answer") if none arrives within a
  // minute, which only a hang can cause.
  Result<std::string> wait() const;

 private:
  friend class HeadlessDriver;
  std::shared_ptr<State> m_state;
};

// A guard that lets every path through, resolved: what the shell allows once the user has
// picked everything a test names. The driver's context starts with it.
PathGuard allow_every_path();

class HeadlessDriver {
 public:
  HeadlessDriver();
  // Waits for every call still open, so no task outlives the temporary folder.
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  const AppContext& context() const { return m_context; }
  // The checks of the page's paths that the next calls meet.
  void set_path_guard(PathGuard guard) { m_context.path_guard = std::move(guard); }
  RecordingEmitter& emitter() { return *m_emitter; }
  BatchRuntime& runtime() { return *m_runtime; }
  // Where the stores keep their files: the temporary folder joined with the identifier.
  std::filesystem::path data_folder() const;
  std::string data_file(const std::string& name) const;
  // A folder of the test's own beside the data folder, for outputs and inputs.
  std::filesystem::path work_folder() const { return m_root.path() / "work"; }

  // A call that is not fed to the dispatcher yet, with the responder that settles it.
  std::pair<PendingCall, Responder> open_call(std::string_view name);
  // Feeds one call and returns at once.
  PendingCall start(std::string_view name, CommandPayload payload);
  // Feeds one call and waits for its answer. An unhandled name is answered the way the shell
  // answers it: "Command {} not found".
  Result<std::string> call(std::string_view name, CommandPayload payload = Json::object());

 private:
  TempDir m_root;
  std::shared_ptr<RecordingEmitter> m_emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<BatchRuntime> m_runtime = std::make_shared<BatchRuntime>();
  AppContext m_context;
  std::vector<PendingCall> m_calls;
};

}  // namespace qmx::test
