#pragma once

// What every command body reaches the outside through: the data folder, the event emitter and
// the shared state that start-up registers. Tests build one over a temporary folder and a
// recording emitter; the desktop shell builds the real one.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "support/result.h"

namespace qmx {

// Sends one named event with a compact JSON payload to the page. An emit can fail (the window
// is gone, for one); the caller decides what a failed emit means.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
};

// Shared objects found by their type, such as the one BatchRuntime. Locked only for the lookup.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    m_values[std::type_index(typeid(T))] = std::move(value);
  }

  // Null when nothing of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(std::type_index(typeid(T)));
    if (it == m_values.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

// Where the page's paths may lead the program's own commands: each check answers the path
// resolved (absolute, without links) or a refusal that names the path as given. The desktop shell
// fills it from the file scope of the page (what the user picked in a dialog or dropped onto the
// window); tests fill it from a table. A check left empty refuses every path, so a context without
// a guard cannot be led anywhere.
struct PathGuard {
  // A document to read (inspect or translate).
  std::function<Result<std::filesystem::path>(std::string_view path)> document;
  // A folder to write a batch's copies into.
  std::function<Result<std::filesystem::path>(std::string_view path)> output_folder;
  // A file to write a translated copy to.
  std::function<Result<std::filesystem::path>(std::string_view path)> save_destination;
};

struct AppContext {
  // The user's local application-data folder (not yet joined with the application identifier),
  // or the path service's message. The real resolver reads XDG_DATA_HOME, else HOME.
  std::function<Result<std::filesystem::path>()> local_data_folder;
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  PathGuard path_guard;
};

}  // namespace qmx
