/*
 * Reads and writes the batch state, kept as batch-state.json in the app's data folder. Parsing
 * turns JSON into options, jobs and the whole state, falling back to a default-made record's
 * values for some absent keys; the writers turn them back with keys in a fixed order. BatchJobList
 * keeps each job's pretty and compact text beside the state, so set_job serializes only the
 * changed job. Saves and progress events then join the kept texts instead of serializing
 * everything again. The joined pieces form the state's pretty JSON, with each job indented to its
 * depth.
 */
#include "batch_state/batch_state.h"

#include <fmt/format.h>

#include <utility>

#include "support/atomic_write.h"
#include "support/data_folder.h"

namespace qmx {

namespace {

constexpr std::string_view k_state_file_name = "batch-state.json";
// Type names that expect_object puts in its message when a value is not an object.
constexpr std::string_view k_options_type = "struct BatchOptions";
constexpr std::string_view k_job_type = "struct BatchJob";
constexpr std::string_view k_state_type = "struct BatchState";

// Accepts a count up to 255. A count of 300 fails with "invalid value", and so does an integer
// that json_count refuses. Any other kind of value fails as an invalid type.
Result<uint8_t> json_risk_score(const Json& value) {
  auto count = json_count(value);
  if (!count) {
    if (value.is_number_integer()) {
      return fail(fmt::format("invalid value: {}, expected u8", describe_json_value(value)));
    }
    return fail(invalid_type(value, "u8"));
  }
  if (*count > 255) {
    return fail(fmt::format("invalid value: {}, expected u8", describe_json_value(value)));
  }
  return static_cast<uint8_t>(*count);
}

Result<uint8_t> read_risk_score(const Json& object, std::string_view key, uint8_t fallback) {
  const Json* field = find_field(object, key);
  // An absent key takes the fallback; a present one must be a valid score.
  if (field == nullptr) return fallback;
  return json_risk_score(*field);
}

}  // namespace

Result<BatchOptions> parse_batch_options(const Json& value) {
  QMX_TRY(expect_object(value, k_options_type));
  // An absent key takes the default of a default-made record.
  const BatchOptions defaults;
  BatchOptions options;
  options.files = QMX_TRY(read_text_list(value, "files"));
  options.source_language = QMX_TRY(read_text(value, "source_language", defaults.source_language));
  options.languages = QMX_TRY(read_text_list(value, "languages"));
  options.output_root = QMX_TRY(read_text(value, "output_root"));
  options.provider = QMX_TRY(read_text(value, "provider", defaults.provider));
  // Read here, but batch_options_to_json never writes it, so options loaded from the state file
  // carry the default key.
  options.api_key = QMX_TRY(read_text(value, "api_key", defaults.api_key));
  options.model = QMX_TRY(read_text(value, "model"));
  options.preset = QMX_TRY(read_text(value, "preset"));
  options.industry = QMX_TRY(read_text(value, "industry", defaults.industry));
  options.custom_prompt = QMX_TRY(read_text(value, "custom_prompt", defaults.custom_prompt));
  options.glossary = QMX_TRY(read_text(value, "glossary"));
  options.memory = QMX_TRY(read_text(value, "memory"));
  options.safe_corporate_mode = QMX_TRY(read_bool(value, "safe_corporate_mode"));
  options.adaptive_layout = QMX_TRY(read_bool(value, "adaptive_layout", defaults.adaptive_layout));
  return options;
}

Result<BatchJob> batch_job_from_json(const Json& value) {
  QMX_TRY(expect_object(value, k_job_type));
  const BatchJob defaults;
  BatchJob job;
  job.file = QMX_TRY(read_text(value, "file"));
  job.language = QMX_TRY(read_text(value, "language"));
  job.status = QMX_TRY(read_text(value, "status"));
  job.output = QMX_TRY(read_text(value, "output"));
  job.warnings = QMX_TRY(read_list<QaWarning>(value, "warnings", qa_warning_from_json));
  job.incremental_status =
      QMX_TRY(read_text(value, "incremental_status", defaults.incremental_status));
  job.changed_blocks = QMX_TRY(read_count(value, "changed_blocks", defaults.changed_blocks));
  job.unchanged_blocks = QMX_TRY(read_count(value, "unchanged_blocks", defaults.unchanged_blocks));
  job.needs_review_blocks =
      QMX_TRY(read_count(value, "needs_review_blocks", defaults.needs_review_blocks));
  job.approval_status = QMX_TRY(read_text(value, "approval_status", defaults.approval_status));
  job.health_label = QMX_TRY(read_text(value, "health_label", defaults.health_label));
  // Goes through read_risk_score, which keeps the value within 0 to 255.
  job.risk_score = QMX_TRY(read_risk_score(value, "risk_score", defaults.risk_score));
  return job;
}

Result<BatchState> batch_state_from_json(const Json& value) {
  QMX_TRY(expect_object(value, k_state_type));
  BatchState state;
  state.id = QMX_TRY(read_text(value, "id"));
  state.created_at = QMX_TRY(read_time(value, "created_at"));
  const Json* options = QMX_TRY(read_field(value, "options"));
  state.options = QMX_TRY(parse_batch_options(*options));
  state.jobs = QMX_TRY(read_list<BatchJob>(value, "jobs", batch_job_from_json));
  return state;
}

// The keys go out in this order, and the state file keeps it.
Json batch_options_to_json(const BatchOptions& options) {
  Json json = Json::object();
  json["files"] = options.files;
  json["source_language"] = options.source_language;
  json["languages"] = options.languages;
  json["output_root"] = options.output_root;
  json["provider"] = options.provider;
  json["model"] = options.model;
  json["preset"] = options.preset;
  json["industry"] = options.industry;
  json["custom_prompt"] = options.custom_prompt;
  json["glossary"] = options.glossary;
  json["memory"] = options.memory;
  json["safe_corporate_mode"] = options.safe_corporate_mode;
  json["adaptive_layout"] = options.adaptive_layout;
  return json;
}

Json batch_job_to_json(const BatchJob& job) {
  Json warnings = Json::array();
  for (const QaWarning& warning : job.warnings) warnings.push_back(qa_warning_to_json(warning));
  Json json = Json::object();
  json["file"] = job.file;
  json["language"] = job.language;
  json["status"] = job.status;
  json["output"] = job.output;
  json["warnings"] = std::move(warnings);
  json["incremental_status"] = job.incremental_status;
  json["changed_blocks"] = job.changed_blocks;
  json["unchanged_blocks"] = job.unchanged_blocks;
  json["needs_review_blocks"] = job.needs_review_blocks;
  json["approval_status"] = job.approval_status;
  json["health_label"] = job.health_label;
  json["risk_score"] = job.risk_score;
  return json;
}

Json batch_state_to_json(const BatchState& state) {
  Json jobs = Json::array();
  for (const BatchJob& job : state.jobs) jobs.push_back(batch_job_to_json(job));
  Json json = Json::object();
  json["id"] = state.id;
  json["created_at"] = format_rfc3339(state.created_at);
  json["options"] = batch_options_to_json(state.options);
  // jobs must stay the last key: batch_job_texts cuts the closing "]\n}" off this object's pretty
  // text and puts the jobs in its place.
  json["jobs"] = std::move(jobs);
  return json;
}

// Serializes the whole list afresh, unlike the kept texts of BatchJobList.
std::string batch_jobs_compact_json(const std::vector<BatchJob>& jobs) {
  Json list = Json::array();
  for (const BatchJob& job : jobs) list.push_back(batch_job_to_json(job));
  return to_compact_json(list);
}

namespace {

// A job's pretty text as it stands inside the file: every line indented by the four blanks of
// its depth. Texts hold no raw line break (they are escaped), so every line break is the
// writer's own.
std::string pretty_job_in_file(const BatchJob& job) {
  // For example, a text starting "{\n  \"file\"" becomes "    {\n      \"file\"", with its closing
  // brace at four blanks, as inside the state's jobs array.
  const std::string text = to_pretty_json(batch_job_to_json(job));
  std::string indented = "    ";
  // An eighth more room for the added blanks.
  indented.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return indented;
}

// The texts of the whole state.
BatchJobTexts batch_job_texts(const BatchState& state) {
  BatchJobTexts texts;
  // The state without its jobs ends in "\"jobs\": []\n}"; the jobs go between the brackets.
  BatchState head;
  head.id = state.id;
  head.created_at = state.created_at;
  head.options = state.options;
  texts.head = to_pretty_json(batch_state_to_json(head));
  texts.head.resize(texts.head.size() - 3);  // "]\n}" off, leaving the "["
  texts.pretty.reserve(state.jobs.size());
  texts.compact.reserve(state.jobs.size());
  for (const BatchJob& job : state.jobs) {
    texts.pretty.push_back(pretty_job_in_file(job));
    texts.compact.push_back(to_compact_json(batch_job_to_json(job)));
  }
  return texts;
}

}  // namespace

// The texts are built once here from the whole state; later changes go through set_job.
BatchJobList::BatchJobList(BatchState state)
    : m_state(std::move(state)), m_texts(batch_job_texts(m_state)) {}

// Both texts are rebuilt before the job is moved in, which keeps the texts and m_state.jobs in
// step. The index must be in range.
void BatchJobList::set_job(size_t index, BatchJob job) {
  m_texts.pretty[index] = pretty_job_in_file(job);
  m_texts.compact[index] = to_compact_json(batch_job_to_json(job));
  m_state.jobs[index] = std::move(job);
}

// The views point into texts and hold only while texts is unchanged. With no jobs, the pieces give
// "]\n}" after the head's "[", the same as an empty state's pretty text. Otherwise the first job
// follows a line break, each later one a comma and line break, and "\n  ]\n}" closes the array at
// two blanks.
std::vector<std::string_view> batch_state_file_pieces(const BatchJobTexts& texts) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.pretty.size() + 2);
  pieces.emplace_back(texts.head);
  if (texts.pretty.empty()) {
    pieces.emplace_back("]\n}");
    return pieces;
  }
  for (size_t i = 0; i < texts.pretty.size(); ++i) {
    pieces.emplace_back(i == 0 ? "\n" : ",\n");
    pieces.emplace_back(texts.pretty[i]);
  }
  pieces.emplace_back("\n  ]\n}");
  return pieces;
}

std::string batch_state_file_text(const BatchJobTexts& texts) {
  const std::vector<std::string_view> pieces = batch_state_file_pieces(texts);
  // The sizes are summed first so the text is allocated once.
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// Built in texts.payload and returned by reference, so the reference holds until the next call
// rewrites it. Two jobs "{a}" and "{b}" give "[{a},{b}]"; no jobs give "[]".
const std::string& batch_jobs_compact_text(BatchJobTexts& texts) {
  std::string& text = texts.payload;
  // Two brackets plus each job with a comma, which is one comma more than needed.
  size_t size = 2;
  for (const std::string& job : texts.compact) size += job.size() + 1;
  text.clear();
  text.reserve(size);
  text += '[';
  for (size_t i = 0; i < texts.compact.size(); ++i) {
    if (i > 0) text += ',';
    text += texts.compact[i];
  }
  text += ']';
  return text;
}

Result<BatchState> read_batch_state_text(std::string_view text) {
  return read_json_text(text, batch_state_from_json);
}

Result<BatchState> load_batch_state(const AppContext& context) {
  const auto path = QMX_TRY(app_data_path(context, k_state_file_name));
  // A read failure ends here, before any parsing.
  const std::string text = QMX_TRY(read_file_bytes(path));
  return read_batch_state_text(text);
}

Status save_batch_state(const AppContext& context, const BatchState& state) {
  // Serializes the whole state; the texts overload below writes the state from kept pieces
  // instead.
  return write_data_file(context, k_state_file_name, to_pretty_json(batch_state_to_json(state)));
}

Status save_batch_state(const AppContext& context, const BatchJobTexts& texts) {
  // As write_data_file does, but the file is written from the texts' pieces: joining them would
  // copy the whole state once more for every save.
  const auto path = QMX_TRY(app_data_path(context, k_state_file_name));
  // The file's folder is ensured first, then the pieces are written atomically with the data
  // files' mode.
  QMX_TRY(ensure_private_folder(path.parent_path()));
  return write_file_atomically(path, batch_state_file_pieces(texts), k_data_file_mode);
}

}  // namespace qmx
