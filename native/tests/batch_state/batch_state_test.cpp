/*
 * Tests how batch state is read and written as JSON. The readers fill defaulted keys and refuse a
 * bad record with a message naming the field or type, and the whole-file reader adds the line and
 * column where it stopped. Saving writes indented JSON under the resolved local data folder,
 * leaves the API key out, and loading gives the rest back. Each file test points an AppContext at
 * its own TempDir through context_in, so state_path finds the exact bytes written. BatchJobList's
 * kept texts must match the full writers, and BatchRuntime's cancel flag is shared by its copies.
 */
#include "batch_state/batch_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/time.h"
#include "test_support/test_support.h"

namespace qmx {

// Lets gtest print a job in a failure message as one line of compact JSON instead of its raw
// bytes.
void PrintTo(const BatchJob& job, std::ostream* os) {
  *os << to_compact_json(batch_job_to_json(job));
}

namespace {

using test::error_of;
using test::error_or_empty;
using test::read_file;
using test::TempDir;
using test::write_file;

// An application context whose data folder lies inside a temporary folder.
AppContext context_in(const TempDir& dir) {
  AppContext context;
  // The resolver captures a copy of the path, not the TempDir, and always succeeds.
  context.local_data_folder = [path = dir.path()]() -> Result<std::filesystem::path> {
    return path;
  };
  return context;
}

// The file that save_batch_state writes inside the resolved data folder; tests read it directly to
// compare exact bytes.
std::string state_path(const TempDir& dir) {
  return (dir.path() / "com.quillmarch.studio" / "batch-state.json").string();
}

// Holds only the keys the options reader requires, so every optional key is absent and must take
// its default; glossary and memory are present but empty.
Json minimal_options() {
  return Json::parse(R"({"files":["a.docx"],"languages":["German"],"output_root":"/out",
    "model":"gpt-5.4-mini","preset":"Corporate","glossary":"","memory":"",
    "safe_corporate_mode":false})");
}

// The job keys the reader requires, with an empty warning list.
Json minimal_job() {
  return Json::parse(
      R"({"file":"a.docx","language":"German","status":"queued","output":"o","warnings":[]})");
}

TEST(BatchOptionsReader, AbsentOptionalKeysTakeTheirDefaults) {
  auto options = parse_batch_options(minimal_options());
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->source_language, "Auto detect");
  EXPECT_EQ(options->provider, "auto");
  EXPECT_EQ(options->api_key, "");
  EXPECT_EQ(options->industry, "General business");
  EXPECT_EQ(options->custom_prompt, "");
  EXPECT_FALSE(options->adaptive_layout);
}

TEST(BatchJobReader, AbsentOptionalKeysTakeTheirDefaults) {
  Json value = minimal_job();
  value["status"] = "paused by hand";  // a word nothing writes loads as it stands
  auto job = batch_job_from_json(value);
  ASSERT_TRUE(job) << job.error();
  // Only the two statuses the reader fills in are set by hand; every other field must equal a
  // default-constructed BatchJob, so the whole-struct comparison also checks the counters and the
  // health label.
  BatchJob expected;
  expected.file = "a.docx";
  expected.language = "German";
  expected.status = "paused by hand";
  expected.output = "o";
  expected.incremental_status = "needs_review";
  expected.approval_status = "draft";
  EXPECT_EQ(*job, expected);
}

// A named change to a valid record and the reader's answer: empty for success, else the message.
struct ReadCase {
  std::string name;
  // Chooses both which minimal record is changed and which reader gives the answer.
  enum Record { Options, Job } record;
  std::string key;
  std::string value;  // JSON text; "" removes the key
  std::string error;
};

// Prints only the case name in gtest output, not the whole record.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class BatchRecordReading : public testing::TestWithParam<ReadCase> {};

TEST_P(BatchRecordReading, AppliesTheRule) {
  const ReadCase& c = GetParam();
  Json value = c.record == ReadCase::Options ? minimal_options() : minimal_job();
  // An empty value text means the key is removed; any other text replaces the key's value.
  if (c.value.empty()) {
    value.erase(c.key);
  } else {
    // The value is parsed as JSON, so a case can put in null, a number, a string, an array or a
    // nested object.
    value[c.key] = Json::parse(c.value);
  }
  // error_or_empty turns success into "", so one comparison covers both accepted and refused
  // records.
  const std::string error = c.record == ReadCase::Options
                                ? error_or_empty(parse_batch_options(value))
                                : error_or_empty(batch_job_from_json(value));
  EXPECT_EQ(error, c.error);
}

// A required key that is missing gives "missing field". An explicit null is refused even where an
// absent key would take a default. risk_score must fit 0 to 255. The block counts must be whole,
// non-negative and at most 2^64-1, and 2.0 is refused as a floating point number. A warning
// holding only a file reports its language as the missing field.
const ReadCase kReadCases[] = {
    {"MissingFiles", ReadCase::Options, "files", "", "missing field `files`"},
    {"MissingLanguages", ReadCase::Options, "languages", "", "missing field `languages`"},
    {"MissingOutputRoot", ReadCase::Options, "output_root", "", "missing field `output_root`"},
    {"MissingModel", ReadCase::Options, "model", "", "missing field `model`"},
    {"MissingPreset", ReadCase::Options, "preset", "", "missing field `preset`"},
    {"MissingGlossary", ReadCase::Options, "glossary", "", "missing field `glossary`"},
    {"MissingMemory", ReadCase::Options, "memory", "", "missing field `memory`"},
    {"MissingSafeMode", ReadCase::Options, "safe_corporate_mode", "",
     "missing field `safe_corporate_mode`"},
    {"NullProviderIsNoDefault", ReadCase::Options, "provider", "null",
     "invalid type: null, expected a string"},
    {"FileListOfNumbers", ReadCase::Options, "files", "[1]",
     "invalid type: integer `1`, expected a string"},
    {"FlagAsText", ReadCase::Options, "adaptive_layout", R"("yes")",
     "invalid type: string \"yes\", expected a boolean"},
    {"EmptyListsAndRootRead", ReadCase::Options, "languages", "[]", ""},
    {"UnknownKeySkipped", ReadCase::Options, "colour", R"({"deep":[1,2,{"x":null}]})", ""},
    {"MissingJobFile", ReadCase::Job, "file", "", "missing field `file`"},
    {"MissingJobLanguage", ReadCase::Job, "language", "", "missing field `language`"},
    {"MissingJobStatus", ReadCase::Job, "status", "", "missing field `status`"},
    {"MissingJobOutput", ReadCase::Job, "output", "", "missing field `output`"},
    {"MissingJobWarnings", ReadCase::Job, "warnings", "", "missing field `warnings`"},
    {"RiskScore255", ReadCase::Job, "risk_score", "255", ""},
    {"RiskScore256", ReadCase::Job, "risk_score", "256",
     "invalid value: integer `256`, expected u8"},
    {"RiskScoreNegative", ReadCase::Job, "risk_score", "-1",
     "invalid value: integer `-1`, expected u8"},
    {"RiskScoreFraction", ReadCase::Job, "risk_score", "1.5",
     "invalid type: floating point `1.5`, expected u8"},
    {"CountNegative", ReadCase::Job, "changed_blocks", "-1",
     "invalid value: integer `-1`, expected u64"},
    {"CountFraction", ReadCase::Job, "unchanged_blocks", "2.5",
     "invalid type: floating point `2.5`, expected u64"},
    {"CountTwoPointZero", ReadCase::Job, "needs_review_blocks", "2.0",
     "invalid type: floating point `2.0`, expected u64"},
    {"CountLargest", ReadCase::Job, "needs_review_blocks", "18446744073709551615", ""},
    {"WarningWithoutMessage", ReadCase::Job, "warnings", R"([{"file":"a"}])",
     "missing field `language`"},
};

// Names each instance after its case, so the names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BatchRecordReading, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& param) {
                           return param.param.name;
                         });

// The sample state includes a path with backslashes and quotes and a non-ASCII language. It also
// has a glossary with a newline, a tab and a control byte, plus an API key, so saving has to
// escape each of these and drop the key.
BatchState sample_state() {
  BatchState state;
  state.id = "batch-1714555800120";
  // The 120 ms fraction must survive the trip and is written as three digits before the Z.
  state.created_at = UtcTime(std::chrono::seconds(1714555800) + std::chrono::milliseconds(120));
  state.options.files = {"C:\\decks\\Q1 \"final\".pptx"};
  state.options.languages = {"German", "Français"};
  state.options.output_root = "/out";
  // Saving must leave this out, so the loaded state is compared with the key cleared.
  state.options.api_key = "sk-secret-never-stored";
  state.options.model = "gpt-5.4";
  state.options.preset = "Corporate";
  state.options.glossary = "ACME=ACME\n\tkeep\x01";
  state.options.memory = "";
  state.options.safe_corporate_mode = true;
  BatchJob job;
  job.file = state.options.files[0];
  job.language = "German";
  job.status = "completed";
  job.output = "/out/German/Q1 \"final\" - German.pptx";
  QaWarning warning;
  warning.file = job.file;
  warning.language = "German";
  warning.location = "translation provider";
  warning.severity = "warning";
  warning.message = "m";
  warning.element_type = "provider";
  warning.risk_score = 70;
  warning.source_characters = 10;
  warning.estimated_translated_characters = 12;
  warning.health_area = "translation";
  job.warnings = {warning};
  job.incremental_status = "regenerated";
  job.changed_blocks = 3;
  job.approval_status = "needs_review";
  job.health_label = "Good";
  job.risk_score = 18;
  state.jobs = {job};
  return state;
}

// The expected text shows two-space indentation, fields in struct order and defaulted options
// written out explicitly. It has no api_key and no newline after the closing brace.
TEST(BatchStateFile, SaveWritesThePrettyFormWithoutTheKey) {
  TempDir dir;
  const AppContext context = context_in(dir);
  ASSERT_TRUE(save_batch_state(context, sample_state()));
  const std::string expected = R"({
  "id": "batch-1714555800120",
  "created_at": "2024-05-01T09:30:00.120Z",
  "options": {
    "files": [
      "C:\\decks\\Q1 \"final\".pptx"
    ],
    "source_language": "Auto detect",
    "languages": [
      "German",
      "Français"
    ],
    "output_root": "/out",
    "provider": "auto",
    "model": "gpt-5.4",
    "preset": "Corporate",
    "industry": "General business",
    "custom_prompt": "",
    "glossary": "ACME=ACME\n\tkeep\u0001",
    "memory": "",
    "safe_corporate_mode": true,
    "adaptive_layout": false
  },
  "jobs": [
    {
      "file": "C:\\decks\\Q1 \"final\".pptx",
      "language": "German",
      "status": "completed",
      "output": "/out/German/Q1 \"final\" - German.pptx",
      "warnings": [
        {
          "file": "C:\\decks\\Q1 \"final\".pptx",
          "language": "German",
          "location": "translation provider",
          "severity": "warning",
          "message": "m",
          "element_type": "provider",
          "risk_score": 70,
          "source_characters": 10,
          "estimated_translated_characters": 12,
          "health_area": "translation"
        }
      ],
      "incremental_status": "regenerated",
      "changed_blocks": 3,
      "unchanged_blocks": 0,
      "needs_review_blocks": 0,
      "approval_status": "needs_review",
      "health_label": "Good",
      "risk_score": 18
    }
  ]
})";
  EXPECT_EQ(read_file(state_path(dir)), expected);

  // Loading gives the state back, with the key gone; no temporary file stays beside it.
  auto loaded = load_batch_state(context);
  ASSERT_TRUE(loaded) << loaded.error();
  BatchState without_key = sample_state();
  without_key.options.api_key.clear();
  EXPECT_EQ(*loaded, without_key);
  // Exactly one entry in the folder means the save left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "com.quillmarch.studio"),
                          std::filesystem::directory_iterator()),
            1);
}

// With a whole second the fraction is dropped entirely, giving 09:30:00Z rather than .000Z. An
// empty job list is written as [] on the same line.
TEST(BatchStateFile, EmptyJobListAndWholeSecond) {
  TempDir dir;
  BatchState state = sample_state();
  state.jobs.clear();
  state.created_at = UtcTime(std::chrono::seconds(1714555800));
  ASSERT_TRUE(save_batch_state(context_in(dir), state));
  const std::string text = read_file(state_path(dir));
  EXPECT_TRUE(text.starts_with("{\n  \"id\": ")) << text;
  EXPECT_NE(text.find("\"created_at\": \"2024-05-01T09:30:00Z\","), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"jobs\": []\n}")) << text;
}

// A file written elsewhere may carry an API key, a time with an offset and unknown keys. The key
// is loaded but the next save drops it, along with the unknown keys. The time is written back in
// UTC: 11:30:00.120+02:00 becomes 09:30:00.120Z, the sample's own instant.
TEST(BatchStateFile, StoredKeyZoneAndUnknownKeysAreReadThenDropped) {
  TempDir dir;
  const AppContext context = context_in(dir);
  Json file = batch_state_to_json(sample_state());
  file["created_at"] = "2024-05-01T11:30:00.120+02:00";
  file["options"]["api_key"] = "sk-old";
  file["note"] = Json::array({1, 2});
  file["jobs"][0]["extra"] = {{"x", true}};
  std::filesystem::create_directories(dir.path() / "com.quillmarch.studio");
  // Leading CR, LF, tab and space and trailing newlines around one-line JSON must all be accepted.
  write_file(state_path(dir), "\r\n\t " + file.dump() + "\n\n");

  auto loaded = load_batch_state(context);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->options.api_key, "sk-old");
  EXPECT_EQ(loaded->created_at, sample_state().created_at);
  ASSERT_TRUE(save_batch_state(context, *loaded));
  const std::string saved = read_file(state_path(dir));
  EXPECT_EQ(saved.find("api_key"), std::string::npos);
  EXPECT_EQ(saved.find("sk-old"), std::string::npos);
  EXPECT_EQ(saved.find("note"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_NE(saved.find("\"created_at\": \"2024-05-01T09:30:00.120Z\""), std::string::npos);
}

// A whole file text and the complete message it must be refused with.
struct FileCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class BatchStateText : public testing::TestWithParam<FileCase> {};

// Every case is refused; the message has the reader's complaint followed by the line and column
// where parsing stood.
TEST_P(BatchStateText, IsRefusedWithItsPosition) {
  EXPECT_EQ(error_of(read_batch_state_text(GetParam().text)), GetParam().error);
}

// A complete options object; the file texts built around it depend on its length for the columns
// they report.
const std::string kOptionsText =
    R"("options":{"files":[],"languages":[],"output_root":"","model":"m","preset":"p",)"
    R"("glossary":"","memory":"","safe_corporate_mode":false})";

const FileCase kFileCases[] = {
    {"MissingId", "{\"created_at\":\"2024-05-01T09:30:00Z\"," + kOptionsText + ",\"jobs\":[]}",
     "missing field `id` at line 1 column 181"},
    {"MissingJobsOnLaterLine",
     "{\"id\":\"b\",\n\"created_at\":\"2024-05-01T09:30:00Z\",\n" + kOptionsText + "\n}\n",
     "missing field `jobs` at line 4 column 1"},
    {"MissingOptions", R"({"id":"b","created_at":"2024-05-01T09:30:00Z","jobs":[]})",
     "missing field `options` at line 1 column 56"},
    {"DuplicateKey", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 19"},
    {"NotAnObject", "[]", "invalid type: sequence, expected struct BatchState at line 1 column 2"},
    {"TimeWithoutZone",
     R"({"id":"b","created_at":"2024-05-01T09:30:00",)" + kOptionsText + R"(,"jobs":[]})",
     "premature end of input at line 1 column 189"},
    {"TrailingText",
     R"({"id":"b","created_at":"2024-05-01T09:30:00Z",)" + kOptionsText + R"(,"jobs":[]} x)",
     "syntax error while parsing value - invalid literal; last read: '\"jobs\":[]} x'; expected "
     "end of input at line 1 column 192"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}",
     "syntax error while parsing value - unexpected byte-order mark; expected '[', '{', or a "
     "literal at line 1 column 1"},
    {"NotUtf8", "{\"id\":\"\xFF\"}", "stream did not contain valid UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchStateText, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& param) {
                           return param.param.name;
                         });

// Loading a missing file gives the system's message and must not create the data folder.
TEST(BatchStateFile, MissingFileFailsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(error_of(load_batch_state(context_in(dir))), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.quillmarch.studio"));
}

// When the data folder cannot be resolved, load and save both return the resolver's message
// unchanged.
TEST(BatchStateFile, UnresolvableDataFolderIsTheResolversMessage) {
  AppContext context;
  context.local_data_folder = []() -> Result<std::filesystem::path> {
    return fail("no data folder");
  };
  EXPECT_EQ(error_of(load_batch_state(context)), "no data folder");
  EXPECT_EQ(error_of(save_batch_state(context, sample_state())), "no data folder");
}

// The compact form has no spaces or newlines and writes every field, defaults included; an empty
// list is "[]".
TEST(BatchJobsCompactJson, IsOneLineArray) {
  EXPECT_EQ(batch_jobs_compact_json({}), "[]");
  BatchJob job;
  job.file = "a";
  job.language = "b";
  job.status = "queued";
  job.output = "c";
  EXPECT_EQ(batch_jobs_compact_json({job, job}),
            R"([{"file":"a","language":"b","status":"queued","output":"c","warnings":[],)"
            R"("incremental_status":"needs_review","changed_blocks":0,"unchanged_blocks":0,)"
            R"("needs_review_blocks":0,"approval_status":"draft","health_label":"",)"
            R"("risk_score":0},)"
            R"({"file":"a","language":"b","status":"queued","output":"c","warnings":[],)"
            R"("incremental_status":"needs_review","changed_blocks":0,"unchanged_blocks":0,)"
            R"("needs_review_blocks":0,"approval_status":"draft","health_label":"",)"
            R"("risk_score":0}])");
}

// The texts kept between saves give the same bytes as the writers, also after single changes.
TEST(BatchJobList, TextsMatchTheWritersAfterEveryChange) {
  // BatchJobList keeps ready-made texts between saves. After construction and after set_job, its
  // state, its file text and its compact job list must each equal what the full writers produce
  // from the same state.
  BatchState state = sample_state();
  const auto expect_same = [&](BatchJobList& jobs) {
    EXPECT_EQ(jobs.state(), state);
    EXPECT_EQ(batch_state_file_text(jobs.texts()), to_pretty_json(batch_state_to_json(state)));
    EXPECT_EQ(jobs.compact_jobs(), batch_jobs_compact_json(state.jobs));
  };
  state.jobs.clear();
  BatchJobList none(state);
  expect_same(none);

  state = sample_state();
  BatchJob second = state.jobs[0];
  second.status = "queued";
  second.warnings.clear();
  // A newline, a non-ASCII letter and quotes check that the kept texts are escaped the way the
  // writer escapes them.
  second.output = "line\nbreak \u00e9 \"quoted\"";
  state.jobs.push_back(second);
  // Two equal jobs follow the first, so changing the second shows that set_job touches only the
  // job at its index.
  state.jobs.push_back(second);
  BatchJobList jobs(state);
  expect_same(jobs);
  state.jobs[1].status = "running";
  state.jobs[1].warnings = state.jobs[0].warnings;
  // The local state is changed first by hand, so expect_same compares the list against what
  // set_job should have produced.
  jobs.set_job(1, state.jobs[1]);
  expect_same(jobs);

  TempDir dir;
  // This save takes the kept texts directly, and the file must be byte for byte what the writer
  // makes from the state.
  ASSERT_TRUE(save_batch_state(context_in(dir), jobs.texts()));
  EXPECT_EQ(read_file(state_path(dir)), to_pretty_json(batch_state_to_json(state)));
  // take_state on an rvalue hands back the state the list has kept up to date.
  EXPECT_EQ(std::move(jobs).take_state(), state);
}

// A copy of cancel_requested is a handle to the same flag. The flag starts false, and setting it
// through the runtime is seen through the copy held by a runner.
TEST(BatchRuntime, StartsClearAndSharesOneFlag) {
  BatchRuntime runtime;
  CancelFlag runner_copy = runtime.cancel_requested;
  EXPECT_FALSE(runner_copy->load());
  runtime.cancel_requested->exchange(true);
  EXPECT_TRUE(runner_copy->load());
}

}  // namespace
}  // namespace qmx
