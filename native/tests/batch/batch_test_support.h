#pragma once

// What the batch suites share: a temporary data folder and output folder, a recording event
// emitter that can fail or act at a chosen event, real corpus documents and their options.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch_state/batch_state.h"
#include "support/app_context.h"
#include "support/json.h"
#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {

inline void PrintTo(const BatchJob& job, std::ostream* os) {
  *os << to_compact_json(batch_job_to_json(job));
}

}  // namespace qmx

namespace qmx::test {

// The message of a batch cancelled between two jobs.
inline const char* const kBetweenJobs =
    "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued "
    "jobs.";

struct RecordedEvent {
  std::string name;
  std::string payload;
};

// Keeps every event; `on_emit` (given the event's index) runs before an event is kept, and
// `fail_at` makes the emit with that index fail with "window closed".
class RecordingEmitter final : public EventEmitter {
 public:
  Status emit(std::string_view event, std::string_view payload_json) override {
    const size_t index = events.size();
    events.push_back({std::string(event), std::string(payload_json)});
    if (on_emit) on_emit(index);
    if (fail_at && *fail_at == index) return fail("window closed");
    return {};
  }

  // The statuses of the jobs in each "batch-progress" payload, as "queued,running,...".
  std::vector<std::string> progress_statuses() const {
    std::vector<std::string> out;
    for (const RecordedEvent& event : events) {
      if (event.name != "batch-progress") continue;
      std::string line;
      for (const Json& job : Json::parse(event.payload)) {
        if (!line.empty()) line += ',';
        line += job.at("status").get<std::string>();
      }
      out.push_back(line);
    }
    return out;
  }

  std::vector<RecordedEvent> events;
  std::function<void(size_t)> on_emit;
  std::optional<size_t> fail_at;
};

// A data folder and an output folder of their own, an emitter that records, and the
// environment cleared of the variables that change the provider.
struct BatchSandbox {
  TempDataFolder data;
  TempDir out;
  ScopedEnv no_provider{"QMX_TRANSLATION_PROVIDER", std::nullopt};
  ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv no_model{"OPENAI_MODEL", std::nullopt};
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  AppContext context = [this] {
    AppContext result = data.context;
    result.emitter = emitter;
    return result;
  }();

  std::string state_file() const { return data.file("batch-state.json"); }
  Result<BatchState> stored_state() const { return load_batch_state(context); }
};

// Small real documents with text: two Word files and one PowerPoint file.
inline std::string corpus_document(std::string_view name) {
  return corpus_dir() + "/" + std::string(name);
}
inline const std::vector<std::string>& three_documents() {
  static const std::vector<std::string> documents = {corpus_document("docx/poi__61787.docx"),
                                                     corpus_document("docx/pydocx__tab-stops.docx"),
                                                     corpus_document("pptx/pypptx__txt-text.pptx")};
  return documents;
}

inline BatchOptions mock_options(std::vector<std::string> files, std::vector<std::string> languages,
                                 const std::string& output_root) {
  BatchOptions options;
  options.files = std::move(files);
  options.languages = std::move(languages);
  options.output_root = output_root;
  options.provider = "mock";
  options.api_key = "sk-test-key-that-must-never-be-written";
  options.model = "gpt-5.4-mini";
  options.preset = "Corporate";
  options.glossary = "ACME = ACME\n";
  options.memory = "";
  return options;
}

// Every regular file under `root`, recursively.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

}  // namespace qmx::test
