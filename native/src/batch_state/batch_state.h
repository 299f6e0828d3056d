#pragma once

// The records of one batch (its options, its jobs, the whole state), their JSON forms, the state
// file "batch-state.json" in the data folder, and the one flag shared between the thread that
// runs a batch and the commands that cancel it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "incremental/records.h"
#include "quality/quality.h"
#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"
#include "support/time.h"

namespace qmx {

// A job's run status, as the state file and the progress events hold it.
namespace job_status {
inline constexpr std::string_view k_queued = "queued";
inline constexpr std::string_view k_running = "running";
inline constexpr std::string_view k_completed = "completed";
inline constexpr std::string_view k_failed = "failed";
// Planned from an approved copy whose document has not changed since.
inline constexpr std::string_view k_unchanged = "unchanged";
}  // namespace job_status

// A job's approval status.
namespace job_approval {
inline constexpr std::string_view k_draft = "draft";
inline constexpr std::string_view k_approved = "approved";
inline constexpr std::string_view k_needs_review = "needs_review";
}  // namespace job_approval

// What one batch or one inspection is asked to do, as the page sent it.
struct BatchOptions {
  std::vector<std::string> files;  // the documents' paths, exactly as sent
  std::string source_language = "Auto detect";
  std::vector<std::string> languages;
  std::string output_root;
  std::string provider = "auto";
  std::string api_key;  // never written to a file
  std::string model;
  std::string preset;
  std::string industry = "General business";
  std::string custom_prompt;
  std::string glossary;  // the whole glossary text
  std::string memory;    // the whole translation-memory text
  bool safe_corporate_mode = false;
  bool adaptive_layout = false;

  bool operator==(const BatchOptions&) const = default;
};

// One document in one target language.
struct BatchJob {
  std::string file;
  std::string language;
  std::string status;  // "queued", "running", "completed", "failed" or "unchanged"
  std::string output;  // the planned output path; for a failed job its failure message
  std::vector<QaWarning> warnings;
  std::string incremental_status{change_status::k_needs_review};
  uint64_t changed_blocks = 0;
  uint64_t unchanged_blocks = 0;
  uint64_t needs_review_blocks = 0;
  std::string approval_status{job_approval::k_draft};
  std::string health_label;
  uint8_t risk_score = 0;

  bool operator==(const BatchJob&) const = default;
};

struct BatchState {
  std::string id;  // "batch-" and the Unix time in milliseconds
  UtcTime created_at;
  BatchOptions options;
  std::vector<BatchJob> jobs;

  bool operator==(const BatchState&) const = default;
};

// The cancel flag, shared by reference between the command that sets it and the runner that
// reads it. Every store is a sequentially consistent exchange, every read an atomic load.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The one piece of batch state shared between threads; made at start-up with the flag clear and
// registered in the application context's state registry.
struct BatchRuntime {
  CancelFlag cancel_requested = std::make_shared<std::atomic<bool>>(false);
};

// JSON readers. A record must be an object; unknown keys are skipped; absent keys take their
// defaults or fail with "missing field `{}`"; a null is a wrong type, never a default. Counts
// must be integers from 0 to 2^64 - 1 and `risk_score` one from 0 to 255.
Result<BatchOptions> parse_batch_options(const Json& value);
Result<BatchJob> batch_job_from_json(const Json& value);
Result<BatchState> batch_state_from_json(const Json& value);

// JSON writers, keys in field order. The options never carry `api_key` (thirteen keys).
Json batch_options_to_json(const BatchOptions& options);
Json batch_job_to_json(const BatchJob& job);
Json batch_state_to_json(const BatchState& state);
// The event that carries the whole job list of the running batch, after every change of a job.
inline constexpr std::string_view k_batch_progress_event = "batch-progress";
// The job list as one compact JSON array: the payload of k_batch_progress_event.
std::string batch_jobs_compact_json(const std::vector<BatchJob>& jobs);

// The state's JSON texts kept between saves and events, so that after a change of one job only
// that job is written again: a run rewrites the state file and sends the whole job list after
// every change, which would otherwise serialize every job (and the options, whose glossary and
// memory may be long) each time. `head` is the file's text before the first job, `pretty` each job
// in the pretty form indented for its place in the file, `compact` each job in the compact form.
// `payload` is the buffer the event's text is assembled in, kept so that a run does not allocate
// a text the size of the batch for every event; the file is written from its pieces.
struct BatchJobTexts {
  std::string head;
  std::vector<std::string> pretty;
  std::vector<std::string> compact;
  std::string payload;
};

// The bytes of batch_jobs_compact_json for the jobs that `texts` describes, assembled in
// texts.payload.
const std::string& batch_jobs_compact_text(BatchJobTexts& texts);
// The bytes of to_pretty_json(batch_state_to_json(state)) for the state that `texts` describes,
// as pieces that point into `texts`, and joined.
std::vector<std::string_view> batch_state_file_pieces(const BatchJobTexts& texts);
std::string batch_state_file_text(const BatchJobTexts& texts);

// A batch's state together with its texts, kept in step: the jobs change only through
// set_job, which makes that job's texts again, so no save or event can write a stale job. The
// id, the time and the options stay as they were given for the owner's whole life.
class BatchJobList {
 public:
  explicit BatchJobList(BatchState state);

  const BatchState& state() const { return m_state; }
  size_t size() const { return m_state.jobs.size(); }
  const BatchJob& job(size_t index) const { return m_state.jobs[index]; }
  void set_job(size_t index, BatchJob job);

  const BatchJobTexts& texts() const { return m_texts; }
  // batch_jobs_compact_text of the texts.
  const std::string& compact_jobs() { return batch_jobs_compact_text(m_texts); }

  BatchState take_state() && { return std::move(m_state); }

 private:
  BatchState m_state;
  BatchJobTexts m_texts;
};

// Reads the text of a state file: exactly one state object, with only blanks, tabs, line feeds
// and carriage returns around it. Fails with "{message} at line {l} column {c}" (the reader's
// message and where reading stopped), or with "stream did not contain valid UTF-8".
Result<BatchState> read_batch_state_text(std::string_view text);

// "batch-state.json" in the data folder. A missing file fails with the system's text and nothing
// is created.
Result<BatchState> load_batch_state(const AppContext& context);
// Replaces "batch-state.json" with the pretty form of `state` (the API key left out). The file is
// replaced in one rename, so a crash or a full disk leaves the previous state whole.
Status save_batch_state(const AppContext& context, const BatchState& state);
// The same from the state's texts already made.
Status save_batch_state(const AppContext& context, const BatchJobTexts& texts);

}  // namespace qmx
