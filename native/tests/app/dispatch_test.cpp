/*
 * Tests the command dispatcher through a headless driver. Each test sends a command by name with a
 * JSON or bytes payload and reads the answer, the events the emitter recorded and the files left
 * in the driver's data and work folders. Groups cover name lookup, argument reading, the settings
 * and text stores, batches from inspection to approval and review pack, the OpenAI connection
 * verdict, and paths from the page that must be refused. The concurrency tests install a
 * ProgressGate as the emitter hook, so the batch's thread stops inside a chosen progress event
 * while the test sends cancel, start, resume or session calls. Releasing the gate lets the batch
 * end and its pending call settle.
 */
#include "app/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/headless_driver.h"
#include "app/runtime.h"
#include "app/stores.h"
#include "batch/estimate.h"
#include "batch_state/batch_state.h"
#include "incremental/cache.h"
#include "openai/connection_test.h"
#include "openai/fake_server.h"
#include "support/file.h"
#include "support/json.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::HeadlessDriver;
using test::PendingCall;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// One Word and one PowerPoint document from the corpus. A batch of both in two languages plans 2 ×
// 2 = 4 jobs, the files_generated count that several tests expect.
const std::string k_docx = test::corpus_dir() + "/docx/poi__55733.docx";
const std::string k_pptx = test::corpus_dir() + "/pptx/pypptx__txt-text.pptx";

// The keys of a JSON object answer, in the order in which they were written.
std::vector<std::string> keys_of(const Json& object) {
  // items() visits the keys in the object's own order, so a test can compare the order of an
  // answer's keys against a fixed vector; an empty object gives an empty vector.
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// An answer parsed back; fails the test when it is not JSON or not in compact form.
Json parsed_answer(const Result<std::string>& answer) {
  // EXPECT rather than ASSERT, because ASSERT only works in void functions. A failed call or parse
  // returns null, so the caller's later checks fail instead of reading from an error.
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return nullptr;
  auto value = parse_json(*answer);
  EXPECT_TRUE(value) << value.error();
  if (!value) return nullptr;
  // The raw answer must equal the compact re-serialization of its own parse, so any added
  // whitespace or other formatting of the same value fails here.
  EXPECT_EQ(*answer, to_compact_json(*value));
  return *value;
}

// A path quoted and escaped as a JSON string: the form of the answer from the commands that return
// a path, such as export_report and save_translated_file.
std::string text_json(const std::string& text) { return to_compact_json(Json(text)); }

// The keys of a completion report in the order the start and resume answers must write them;
// keys_of compares against this list.
const std::vector<std::string> k_report_keys = {
    "id",
    "completed_at",
    "files_generated",
    "languages_completed",
    "estimated_tokens",
    "estimated_cost_usd",
    "warnings",
    "failed_items",
    "unchanged_items",
    "regenerated_items",
    "incremental_reused_blocks",
    "incremental_changed_blocks",
    "quality",
    "health_scores",
};

// Every test runs offline with the mock provider: no key in the environment, and the OpenAI
// address pointed at a loopback port on which nothing listens.
class DispatchTest : public ::testing::Test {
 public:
  // Builds the options through BatchOptions and its JSON writer, so each test sends the shape the
  // options reader expects. The mock provider keeps runs off the network, and the glossary maps
  // one term to itself.
  Json batch_options(const std::vector<std::string>& files,
                     const std::vector<std::string>& languages,
                     const std::string& output_root) const {
    BatchOptions options;
    options.files = files;
    options.languages = languages;
    options.output_root = output_root;
    options.provider = "mock";
    options.model = "gpt-5.4-mini";
    options.preset = "Corporate Professional";
    options.glossary = "Quillmarch=Quillmarch";
    options.safe_corporate_mode = true;
    return batch_options_to_json(options);
  }

  // Outputs go under the driver's work folder, apart from its data folder, and tests in one
  // fixture tell batches apart by the name.
  std::string output_root(const std::string& name) const {
    return (driver.work_folder() / name).string();
  }

  // These members are declared before driver, so they take effect before the driver is built and
  // are destroyed after it.
  ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv no_provider_override{"QMX_TRANSLATION_PROVIDER", std::nullopt};
  // closed_port gives a loopback port with no listener. An OpenAI request that a test does not
  // redirect to a FakeServer gets no response, which the sk-offline case of the connection test
  // depends on.
  ScopedEnv offline{"QMX_OPENAI_BASE_URL",
                    "http://127.0.0.1:" + std::to_string(test::closed_port())};
  // Built last, once the environment above is set; its data, work and emitter state are what each
  // test inspects.
  HeadlessDriver driver;
};

// Names ------------------------------------------------------------------------------------------

TEST_F(DispatchTest, NamesOutsideTheTableAreNotHandled) {
  // Lookup is exact: other case, a trailing space, the empty name, camel case, a hyphen, a
  // plugin-style name and a near miss of a real command must all be unknown.
  for (const char* name : {"Load_Settings", "LOAD_SETTINGS", "load_settings ", "", "loadSettings",
                           "start-batch", "plugin:dialog|open", "save_translated"}) {
    SCOPED_TRACE(name);
    // start reports whether the dispatcher took the call and whether it answered; an unknown name
    // is neither handled nor answered.
    const PendingCall pending = driver.start(name, Json::object());
    EXPECT_FALSE(pending.handled());
    EXPECT_FALSE(pending.answered());
    // Through call, an unknown name still yields an error naming it, e.g. "Command start-batch not
    // found".
    EXPECT_EQ(error_of(driver.call(name)), fmt::format("Command {} not found", name));
  }
  // Refusing unknown names must not create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(driver.data_folder()));
}

// Answers one opened call twice. The driver must report this as a nonfatal test failure, which the
// test below catches and matches by its text.
void answer_twice() {
  HeadlessDriver driver;
  auto opened = driver.open_call("load_settings");
  // open_call gives the pending call and its responder; the first "null" settles the call, and the
  // second is the one the driver must flag.
  opened.second(std::string("null"));
  opened.second(std::string("null"));
  EXPECT_EQ(*opened.first.wait(), "null");
}

TEST(HeadlessDriverTest, FailsATestWhoseResponderIsCalledTwice) {
  EXPECT_NONFATAL_FAILURE(answer_twice(), "load_settings was answered twice");
}

// Arguments --------------------------------------------------------------------------------------

struct ArgumentCase {
  // Serves as the parameter's test name through the suite's naming lambda and PrintTo, so it must
  // be a valid identifier.
  const char* name;
  const char* command;
  // A JSON value or a std::string; the string form is a bytes payload, as the expected messages
  // name it.
  CommandPayload payload;
  // The whole error text the dispatcher must answer.
  std::string message;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentReading : public DispatchTest, public ::testing::WithParamInterface<ArgumentCase> {};

// A rejected argument runs nothing: no file in the data folder, no event, and the cancel flag
// (which the batch commands clear first thing in their bodies) stays as it was.
TEST_P(ArgumentReading, RejectsWithTheInvalidArgsMessage) {
  const ArgumentCase& c = GetParam();
  // The flag is set first: the batch commands clear it when their bodies run, so reading true at
  // the end proves that no body ran.
  driver.runtime().cancel_requested->store(true);
  const auto answer = driver.call(c.command, c.payload);
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(error_of(answer), c.message);
  // A refused argument must not create the data folder, which even a failed body might do.
  EXPECT_FALSE(fs::exists(driver.data_folder()));
  EXPECT_TRUE(driver.emitter().events().empty());
  EXPECT_TRUE(driver.runtime().cancel_requested->load());
}

Json settings_without(const std::string& key) {
  // The default settings as JSON with one key removed, to test the reader's message for a missing
  // struct field.
  Json settings = app_settings_to_json(AppSettings{});
  settings.erase(key);
  return settings;
}

// Its text is JSON, yet as a std::string it is a bytes payload, which every command with arguments
// refuses.
const CommandPayload k_bytes = std::string("{\"text\":\"raw\"}");

// Each message is "invalid args `key` for command `name`: " followed by either a missing-key text,
// a bytes-payload text or the type error from reading the value. Keys are case sensitive and use
// the casing each command reads (approvedBy, apiKey, approvalId). A payload that is not an object
// reads as missing the key. save_translated_file reads output before destination, so an empty
// object names output.
INSTANTIATE_TEST_SUITE_P(
    EveryCommandWithArguments, ArgumentReading,
    ::testing::Values(
        ArgumentCase{"save_glossary_empty_object", "save_glossary", Json::object(),
                     "invalid args `text` for command `save_glossary`: command save_glossary "
                     "missing required key text"},
        ArgumentCase{"save_glossary_bytes", "save_glossary", k_bytes,
                     "invalid args `text` for command `save_glossary`: command save_glossary "
                     "expected a value for key text but the IPC call used a bytes payload"},
        ArgumentCase{"save_glossary_payload_not_an_object", "save_glossary", Json::array({"x"}),
                     "invalid args `text` for command `save_glossary`: command save_glossary "
                     "missing required key text"},
        ArgumentCase{"save_glossary_key_in_other_case", "save_glossary", Json{{"Text", "a"}},
                     "invalid args `text` for command `save_glossary`: command save_glossary "
                     "missing required key text"},
        ArgumentCase{"save_memory_number", "save_memory", Json{{"text", 5}},
                     "invalid args `text` for command `save_memory`: invalid type: integer `5`, "
                     "expected a string"},
        ArgumentCase{"save_settings_without_model", "save_settings",
                     Json{{"settings", settings_without("model")}},
                     "invalid args `settings` for command `save_settings`: missing field `model`"},
        ArgumentCase{"save_settings_not_an_object", "save_settings", Json{{"settings", "dark"}},
                     "invalid args `settings` for command `save_settings`: invalid type: string "
                     "\"dark\", expected struct AppSettings"},
        ArgumentCase{"save_settings_bytes", "save_settings", k_bytes,
                     "invalid args `settings` for command `save_settings`: command save_settings "
                     "expected a value for key settings but the IPC call used a bytes payload"},
        ArgumentCase{"approve_latest_batch_missing", "approve_latest_batch",
                     Json{{"approved_by", "Dana"}},
                     "invalid args `approvedBy` for command `approve_latest_batch`: command "
                     "approve_latest_batch missing required key approvedBy"},
        ArgumentCase{"rollback_approval_number", "rollback_approval", Json{{"approvalId", 7}},
                     "invalid args `approvalId` for command `rollback_approval`: invalid type: "
                     "integer `7`, expected a string"},
        ArgumentCase{"inspect_batch_without_files", "inspect_batch",
                     Json{{"options", Json::object()}},
                     "invalid args `options` for command `inspect_batch`: missing field `files`"},
        ArgumentCase{"inspect_batch_bytes", "inspect_batch", k_bytes,
                     "invalid args `options` for command `inspect_batch`: command inspect_batch "
                     "expected a value for key options but the IPC call used a bytes payload"},
        ArgumentCase{"save_translated_file_reads_output_first", "save_translated_file",
                     Json::object(),
                     "invalid args `output` for command `save_translated_file`: command "
                     "save_translated_file missing required key output"},
        ArgumentCase{"save_translated_file_without_destination", "save_translated_file",
                     Json{{"output", "/tmp/a.docx"}},
                     "invalid args `destination` for command `save_translated_file`: command "
                     "save_translated_file missing required key destination"},
        ArgumentCase{"save_translated_file_null_destination", "save_translated_file",
                     Json{{"output", "/tmp/a.docx"}, {"destination", nullptr}},
                     "invalid args `destination` for command `save_translated_file`: invalid "
                     "type: null, expected a string"},
        ArgumentCase{"start_batch_missing", "start_batch", Json{{"option", Json::object()}},
                     "invalid args `options` for command `start_batch`: command start_batch "
                     "missing required key options"},
        ArgumentCase{"start_batch_options_a_list", "start_batch", Json{{"options", Json::array()}},
                     "invalid args `options` for command `start_batch`: invalid type: sequence, "
                     "expected struct BatchOptions"},
        ArgumentCase{"resume_batch_missing", "resume_batch", Json::object(),
                     "invalid args `apiKey` for command `resume_batch`: command resume_batch "
                     "missing required key apiKey"},
        ArgumentCase{"resume_batch_bytes", "resume_batch", k_bytes,
                     "invalid args `apiKey` for command `resume_batch`: command resume_batch "
                     "expected a value for key apiKey but the IPC call used a bytes payload"},
        ArgumentCase{"test_openai_connection_null", "test_openai_connection",
                     Json{{"apiKey", nullptr}},
                     "invalid args `apiKey` for command `test_openai_connection`: invalid type: "
                     "null, expected a string"},
        ArgumentCase{"test_openai_connection_snake_case_key", "test_openai_connection",
                     Json{{"api_key", "sk-1"}},
                     "invalid args `apiKey` for command `test_openai_connection`: command "
                     "test_openai_connection missing required key apiKey"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& param) { return param.param.name; });

// Stores -----------------------------------------------------------------------------------------

TEST_F(DispatchTest, FreshDataFolderAnswersDefaultsAndCreatesNothing) {
  // A fresh data folder answers defaults without any file: these settings, a built-in glossary of
  // identity entries, empty memory and no approvals. The two export commands refuse with their own
  // texts.
  EXPECT_EQ(*driver.call("load_settings"),
            R"({"model":"gpt-5.4-mini","provider":"auto","source_language":"Auto detect",)"
            R"("output_root":"","theme":"dark","default_preset":"Corporate Professional",)"
            R"("default_industry":"General business","custom_prompt":"",)"
            R"("safe_corporate_mode":true,"max_estimated_cost_usd":25.0,"adaptive_layout":true})");
  EXPECT_EQ(
      *driver.call("load_glossary"),
      R"("Quillmarch=Quillmarch\nVarno=Varno\nTarn 8=Tarn 8\nKTWD=KTWD\nSafety Week=Safety Week")");
  EXPECT_EQ(*driver.call("load_memory"), R"("")");
  EXPECT_EQ(*driver.call("load_approvals"), "[]");
  EXPECT_EQ(error_of(driver.call("export_report")), "No completion report exists yet.");
  EXPECT_EQ(error_of(driver.call("export_review_pack")),
            "Run a batch before exporting a review pack.");
  // Reading defaults and refusing exports must leave the data folder uncreated.
  EXPECT_FALSE(fs::exists(driver.data_folder()));
}

// A command without JSON arguments ignores the payload, whatever it is.
TEST_F(DispatchTest, CommandsWithoutArgumentsIgnoreThePayload) {
  // The answer with no payload is the expected answer for each ignored payload below.
  const std::string defaults = *driver.call("load_settings");
  // An object with unrelated keys, JSON null, an array and a bytes payload; none may change what
  // the argumentless commands answer.
  for (const CommandPayload& payload :
       {CommandPayload(Json{{"settings", 1}, {"extra", true}}), CommandPayload(Json(nullptr)),
        CommandPayload(Json::array()), k_bytes}) {
    EXPECT_EQ(*driver.call("load_settings", payload), defaults);
    EXPECT_EQ(*driver.call("load_memory", payload), R"("")");
  }
  // And keys that a command does not read are ignored.
  EXPECT_EQ(*driver.call("save_memory", Json{{"text", "a=b"}, {"settings", nullptr}}), "null");
  // The extra settings key changed nothing in what save_memory wrote.
  EXPECT_EQ(read_file(driver.data_file("translation-memory.txt")), "a=b");
}

TEST_F(DispatchTest, SavesAnswerNullAndLoadsAnswerWhatWasSaved) {
  AppSettings settings;
  settings.theme = "light";
  settings.output_root = "/home/dana/Translations";
  Json settings_json = app_settings_to_json(settings);
  settings_json["max_estimated_cost_usd"] = 25;  // an integral number is a valid cost
  EXPECT_EQ(*driver.call("save_settings", Json{{"settings", settings_json}}), "null");
  // Compared with the struct's own serialization, so the integer 25 sent above must come back in
  // the writer's number form, which the defaults show as 25.0.
  EXPECT_EQ(*driver.call("load_settings"), to_compact_json(app_settings_to_json(settings)));

  // Texts travel untouched in both directions: carriage returns, quotes, backslashes, control
  // characters and non-ASCII letters, with no final line feed added.
  const std::string glossary = "Zo\xC3\xAB=\"Zoe\"\r\nC:\\x=\x01y";
  EXPECT_EQ(*driver.call("save_glossary", Json{{"text", glossary}}), "null");
  // The file holds exactly the bytes sent, with no line feed added and the carriage return kept.
  EXPECT_EQ(read_file(driver.data_file("glossary.txt")), glossary);
  EXPECT_EQ(*driver.call("load_glossary"), R"("Zoë=\"Zoe\"\r\nC:\\x=\u0001y")");

  // An empty text is stored as an empty file and loads back as the empty JSON string.
  EXPECT_EQ(*driver.call("save_memory", Json{{"text", ""}}), "null");
  EXPECT_EQ(read_file(driver.data_file("translation-memory.txt")), "");
  EXPECT_EQ(*driver.call("load_memory"), R"("")");

  // Takes no arguments and writes k_secret_marker as the whole content of secure-storage.txt.
  EXPECT_EQ(*driver.call("save_secret_marker"), "null");
  EXPECT_EQ(read_file(driver.data_file("secure-storage.txt")), k_secret_marker);
}

// A body's failure reaches the page as its own text, with nothing added.
TEST_F(DispatchTest, BodyFailuresPassUnchanged) {
  fs::create_directories(driver.data_folder());
  // The model is a number where a string is read, so loading the settings fails.
  write_file(driver.data_file("settings.json"), "{\"model\": 5}");
  const auto direct = load_settings(driver.context());
  ASSERT_FALSE(direct);
  // Dispatch must answer the direct body call's error text unchanged.
  EXPECT_EQ(error_of(driver.call("load_settings")), error_of(direct));

  // No approvals exist in a fresh folder, so any id is unknown.
  EXPECT_EQ(error_of(driver.call("rollback_approval", Json{{"approvalId", "approval-1"}})),
            "Approval version was not found.");
  // A file that no batch made is refused before the body looks for it.
  EXPECT_EQ(
      error_of(driver.call("save_translated_file", Json{{"output", "/nonexistent/a - French.docx"},
                                                        {"destination", "/tmp/x"}})),
      "Saving /nonexistent/a - French.docx is not allowed: it is not the output of a "
      "completed or unchanged job of the last batch");

  // A document that cannot be read ends the inspection with the reader's own message.
  const std::string bad = test::corpus_dir() + "/bad/poi__truncated62886.docx";
  // A good document first and a truncated one second: the inspection fails as a whole with the
  // direct call's error.
  const Json options = batch_options({k_docx, bad}, {"French"}, output_root("out"));
  const auto direct_estimate = inspect_batch(driver.context(), *parse_batch_options(options));
  ASSERT_FALSE(direct_estimate);
  EXPECT_EQ(error_of(driver.call("inspect_batch", Json{{"options", options}})),
            error_of(direct_estimate));

  // The path service's message, through a context of its own (the driver's always resolves).
  AppContext unresolvable = driver.context();
  // A copy of the context with only its folder resolver replaced; the resolver's text must be the
  // whole answer.
  unresolvable.local_data_folder = []() -> Result<fs::path> { return fail("no folder here"); };
  std::optional<Result<std::string>> answer;
  // dispatch_command returns whether the name was handled and answers through the callback; for
  // save_glossary the answer is there before it returns, as the next line checks.
  EXPECT_TRUE(dispatch_command("save_glossary", Json{{"text", "a=b"}}, unresolvable,
                               [&](Result<std::string> result) { answer = std::move(result); }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "no folder here");
}

// Without the shared BatchRuntime the batch commands refuse to run rather than use a flag that
// nobody else sees.
TEST_F(DispatchTest, BatchCommandsNeedTheRegisteredRuntime) {
  AppContext bare = driver.context();
  // A fresh StateRegistry holds neither the asynchronous runtime nor the shared BatchRuntime.
  bare.state = std::make_shared<StateRegistry>();
  // Without the asynchronous runtime a task is refused before it starts.
  std::optional<Result<std::string>> refused;
  // Options of 1 are not valid, yet the answer is the runtime refusal, so the runtime check comes
  // before argument reading.
  ASSERT_TRUE(dispatch_command("start_batch", Json{{"options", 1}}, bare,
                               [&](Result<std::string> r) { refused = std::move(r); }));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(),
            "command start_batch needs the asynchronous runtime, which was not registered");
  // With only the asynchronous runtime registered, the commands get past that check; their answers
  // may come later, so each is awaited for up to a minute under a mutex.
  bare.state->manage(std::make_shared<AsyncRuntime>());
  for (const char* command : {"cancel_batch", "start_batch"}) {
    std::optional<Result<std::string>> answer;
    std::mutex mutex;
    std::condition_variable answered;
    ASSERT_TRUE(dispatch_command(command, Json{{"options", 1}}, bare, [&](Result<std::string> r) {
      std::lock_guard lock(mutex);
      answer = std::move(r);
      answered.notify_all();
    }));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        answered.wait_for(lock, std::chrono::minutes(1), [&] { return answer.has_value(); }));
    // The same refusal for both commands; cancel_batch has no arguments, and start_batch's invalid
    // options are never read.
    EXPECT_EQ(answer->error(), fmt::format("command {} needs the shared batch runtime, which was "
                                           "not registered",
                                           command));
  }
  // Nothing ran, so nothing was emitted.
  EXPECT_TRUE(driver.emitter().events().empty());
}

// Batches ----------------------------------------------------------------------------------------

bool any_job_is(const Json& jobs, const std::string& status) {
  // A job without a status reads as the empty string, so it never matches a non-empty status.
  for (const Json& job : jobs) {
    if (job.value("status", "") == status) return true;
  }
  return false;
}

// The whole road of a batch through the commands, with real documents and the mock provider.
TEST_F(DispatchTest, BatchCommandsAnswerTheirRecordsAndPaths) {
  const Json options = batch_options({k_docx, k_pptx}, {"French", "German"}, output_root("out"));

  // Inspection answers an estimate with these keys in this order and one profile per file, and it
  // emits no events.
  const Json estimate = parsed_answer(driver.call("inspect_batch", Json{{"options", options}}));
  EXPECT_EQ(
      keys_of(estimate),
      (std::vector<std::string>{"files", "estimated_tokens", "estimated_cost_usd", "incremental",
                                "reusable_blocks", "changed_blocks", "quality", "health_scores"}));
  EXPECT_EQ(estimate["files"].size(), 2u);
  EXPECT_TRUE(driver.emitter().events().empty());

  // 2 documents × 2 languages = 4 generated files, none failed, with the same token estimate the
  // inspection gave.
  const Json report = parsed_answer(driver.call("start_batch", Json{{"options", options}}));
  EXPECT_EQ(keys_of(report), k_report_keys);
  EXPECT_EQ(report["files_generated"], 4);
  EXPECT_EQ(report["failed_items"], Json::array());
  EXPECT_EQ(report["estimated_tokens"], estimate["estimated_tokens"]);
  // The last progress payload is the full job list at the end: four jobs, each completed.
  const auto progress = driver.emitter().payloads("batch-progress");
  ASSERT_FALSE(progress.empty());
  const Json last_jobs = *parse_json(progress.back());
  ASSERT_EQ(last_jobs.size(), 4u);
  for (const Json& job : last_jobs) EXPECT_EQ(job["status"], "completed") << job.dump();

  // export_report answers the path of the completion report as a JSON string.
  EXPECT_EQ(*driver.call("export_report"), text_json(driver.data_file("completion-report.json")));

  const std::string output = last_jobs[0]["output"];
  // The parent folders "saved/new" do not exist beforehand; the save answers the destination path,
  // and the copy's bytes equal the output's.
  const std::string destination = (driver.work_folder() / "saved" / "new" / "copy.docx").string();
  EXPECT_EQ(
      *driver.call("save_translated_file", Json{{"output", output}, {"destination", destination}}),
      text_json(destination));
  EXPECT_EQ(read_file(destination), read_file(output));

  const Json approved =
      parsed_answer(driver.call("approve_latest_batch", Json{{"approvedBy", " Dana "}}));
  ASSERT_EQ(approved.size(), 4u);
  EXPECT_EQ(keys_of(approved[0]),
            (std::vector<std::string>{"id", "language", "file_name", "source_file", "output_file",
                                      "snapshot_path", "approved_date", "approved_by",
                                      "source_fingerprint", "translation_fingerprint", "status"}));
  EXPECT_EQ(approved[0]["approved_by"], "Dana");
  // load_approvals answers the records that the approval answered, one per job.
  EXPECT_EQ(parsed_answer(driver.call("load_approvals")), approved);

  // Rolling back to a record answers that same record.
  const Json again =
      parsed_answer(driver.call("rollback_approval", Json{{"approvalId", approved[1]["id"]}}));
  EXPECT_EQ(again, approved[1]);

  const auto summary = driver.call("export_review_pack");
  ASSERT_TRUE(summary) << summary.error();
  // The review pack answer is a JSON string: the path of a summary under the data folder's
  // review-packs folder.
  const std::string summary_path = *parse_json(*summary);
  EXPECT_TRUE(summary_path.starts_with((driver.data_folder() / "review-packs").string()))
      << summary_path;
  EXPECT_TRUE(fs::exists(summary_path));

  // Every job is completed, so a resume translates nothing and answers a new report.
  const size_t events_before = driver.emitter().events().size();
  const Json resumed = parsed_answer(driver.call("resume_batch", Json{{"apiKey", ""}}));
  EXPECT_EQ(keys_of(resumed), k_report_keys);
  EXPECT_EQ(resumed["files_generated"], 4);
  const auto events = driver.emitter().events();
  for (size_t i = events_before; i < events.size(); ++i) {
    EXPECT_FALSE(any_job_is(*parse_json(events[i].payload), "running")) << events[i].payload;
  }
}

// Approved documents left as they were: the batch is planned "unchanged", yet every text is sent
// to OpenAI again, so the estimate before it, and the report's, count every character; the
// progress events finish one job at a time.
TEST_F(DispatchTest, AnApprovedBatchIsEstimatedAsWhatItSends) {
  // Answers every request with one chat completion, so each text sent comes back as the same word.
  test::FakeServer server(
      test::http_response(200, R"({"choices":[{"message":{"content":"Bonjour"}}]})"));
  ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
  Json options = batch_options({k_docx, k_pptx}, {"French", "German"}, output_root("out"));
  // The provider and key are set on the options; the fake server's address replaces the fixture's
  // closed port for this test.
  options["provider"] = "openai";
  options["api_key"] = "sk-test";
  // Counts only chat completion POSTs among the requests the server received.
  auto chat_requests = [&] {
    size_t count = 0;
    for (const std::string& raw : server.requests()) {
      if (raw.starts_with("POST /v1/chat/completions ")) ++count;
    }
    return count;
  };

  const Json fresh = parsed_answer(driver.call("inspect_batch", Json{{"options", options}}));
  // The fresh estimate must equal estimated_tokens_for applied to 2 and the sum of the per-file
  // character estimates.
  uint64_t characters = 0;
  for (const Json& profile : fresh["files"]) {
    characters += profile["estimated_characters"].get<uint64_t>();
  }
  EXPECT_EQ(fresh["estimated_tokens"], estimated_tokens_for(2, characters));
  const Json first = parsed_answer(driver.call("start_batch", Json{{"options", options}}));
  EXPECT_EQ(first["failed_items"], Json::array());
  const size_t sent_first = chat_requests();
  ASSERT_GT(sent_first, 0u);
  // Approving the first run's outputs is what makes the next plan see reusable blocks.
  ASSERT_TRUE(driver.call("approve_latest_batch", Json{{"approvedBy", "Dana"}}));

  // After approval no block changed and some are reusable, yet the tokens and cost equal the fresh
  // ones and are above zero.
  const Json estimate = parsed_answer(driver.call("inspect_batch", Json{{"options", options}}));
  EXPECT_EQ(estimate["changed_blocks"], 0);
  EXPECT_GT(estimate["reusable_blocks"].get<uint64_t>(), 0u);
  EXPECT_EQ(estimate["estimated_tokens"], fresh["estimated_tokens"]);
  EXPECT_EQ(estimate["estimated_cost_usd"], fresh["estimated_cost_usd"]);
  EXPECT_GT(estimate["estimated_cost_usd"].get<double>(), 0.0);

  const size_t events_before = driver.emitter().payloads("batch-progress").size();
  const Json report = parsed_answer(driver.call("start_batch", Json{{"options", options}}));
  EXPECT_EQ(report["files_generated"], 4);
  EXPECT_EQ(report["failed_items"], Json::array());
  EXPECT_EQ(report["estimated_tokens"], estimate["estimated_tokens"]);
  EXPECT_EQ(report["estimated_cost_usd"], estimate["estimated_cost_usd"]);
  // The second run sent exactly as many chat requests as the first, e.g. 12 more after 12.
  EXPECT_EQ(chat_requests() - sent_first, sent_first);

  const auto progress = driver.emitter().payloads("batch-progress");
  std::vector<std::string> statuses;
  // Each progress payload becomes one line of comma-joined statuses, for comparison with the
  // expected sequence.
  for (size_t i = events_before; i < progress.size(); ++i) {
    const Json jobs = *parse_json(progress[i]);
    std::string line;
    for (const Json& job : jobs) {
      // A comma before each status but the first.
      line += line.empty() ? "" : ",";
      line += job["status"].get<std::string>();
    }
    statuses.push_back(line);
  }
  // The plan is first sent all unchanged; then each event completes one more job, in job order.
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "unchanged,unchanged,unchanged,unchanged",
                          "completed,unchanged,unchanged,unchanged",
                          "completed,completed,unchanged,unchanged",
                          "completed,completed,completed,unchanged",
                          "completed,completed,completed,completed",
                      }));
}

TEST_F(DispatchTest, ResumeWithoutAStateFileIsRejectedWithTheSystemText) {
  // An all-space key and no saved state: the refusal is the same text that loading the state gives
  // directly.
  const auto answer = driver.call("resume_batch", Json{{"apiKey", "  "}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_of(answer), error_of(load_batch_state(driver.context())));
}

TEST_F(DispatchTest, CancelSetsTheFlagAndTellsThePage) {
  // Cancel answers null, sets the flag and emits one batch-cancel-requested event whose payload is
  // true.
  EXPECT_EQ(*driver.call("cancel_batch"), "null");
  EXPECT_TRUE(driver.runtime().cancel_requested->load());
  ASSERT_EQ(driver.emitter().events().size(), 1u);
  EXPECT_EQ(driver.emitter().events()[0].name, "batch-cancel-requested");
  EXPECT_EQ(driver.emitter().events()[0].payload, "true");

  // A cancel with no batch running is cleared by the next start, whose batch runs.
  const Json report = parsed_answer(driver.call(
      "start_batch", Json{{"options", batch_options({k_docx}, {"French"}, output_root("out"))}}));
  EXPECT_EQ(report["files_generated"], 1);
  EXPECT_FALSE(driver.runtime().cancel_requested->load());

  // An emit that fails rejects the call with its text; the flag is set all the same.
  driver.emitter().fail_emits_with("the window is gone");
  // The failed emit's text is the answer, yet the flag read below is set, so the flag is stored
  // before the emit.
  EXPECT_EQ(error_of(driver.call("cancel_batch")), "the window is gone");
  EXPECT_TRUE(driver.runtime().cancel_requested->load());
}

// Connection test --------------------------------------------------------------------------------

TEST_F(DispatchTest, ConnectionTestAnswersItsVerdict) {
  // A key of only whitespace gets the add-a-key verdict as a successful answer with ok false.
  EXPECT_EQ(*driver.call("test_openai_connection", Json{{"apiKey", " \t\n"}}),
            R"({"ok":false,"message":"Add an OpenAI API key first."})");
  {
    // An HTTP 401 is still a successful answer: a verdict naming the status code and its reason
    // phrase.
    test::FakeServer server(test::http_response(401, R"({"error":{}})"));
    ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
    EXPECT_EQ(*driver.call("test_openai_connection", Json{{"apiKey", "sk-wrong"}}),
              R"({"ok":false,"message":"OpenAI returned HTTP 401 Unauthorized."})");
  }
  {
    // A 200 with a body that is not JSON counts as success, so only the status decides the
    // verdict.
    test::FakeServer server(test::http_response(200, "not json"));
    ScopedEnv base("QMX_OPENAI_BASE_URL", server.base_url());
    EXPECT_EQ(*driver.call("test_openai_connection", Json{{"apiKey", "sk-right"}}),
              R"({"ok":true,"message":"OpenAI connection successful."})");
  }
  // No response at all: the HTTP client's own description, unchanged.
  const auto direct = test_openai_connection("sk-offline");
  ASSERT_FALSE(direct);
  EXPECT_EQ(error_of(driver.call("test_openai_connection", Json{{"apiKey", "sk-offline"}})),
            error_of(direct));
}

// Paths from the page ---------------------------------------------------------------------------

// What the page can send as a path and no command may act on blindly: a FIFO (opening it would
// wait for a writer forever), a text with a NUL (the system would cut the path there), and the
// leftovers of a writer killed in the middle of replacing a data file.
struct PathCase {
  const char* name;
  // Makes what the case needs under the work folder and answers the command's arguments.
  std::function<Json(const DispatchTest& test, const fs::path& work)> prepare;
  const char* command;
  // The rejection, with {} for the work folder; empty when the call must succeed.
  std::string message;
  // What must hold afterwards.
  std::function<void(const HeadlessDriver& driver)> check = [](const HeadlessDriver&) {};
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PagePaths : public DispatchTest, public ::testing::WithParamInterface<PathCase> {
 public:
  static std::string fifo(const fs::path& work) {
    // A FIFO with a document's extension; mkfifo must succeed, or the case would test a missing
    // file instead.
    const std::string path = (work / "pipe.docx").string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // A process id above any the system gives out: its writer is surely gone. Its file has not
  // changed for two hours, so it counts as left behind.
  static constexpr std::string_view k_dead_leftover = ".settings.json.2147483000-7.tmp";
  // Writes first and backdates afterwards, since the write itself would set the time to now.
  static void leave_dead_leftover(const fs::path& folder) {
    write_file((folder / k_dead_leftover).string(), "partial");
    fs::last_write_time(folder / k_dead_leftover,
                        fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  // Carries this process's id, so its writer is alive and the file must survive the cleanup.
  static std::string live_leftover() { return fmt::format(".glossary.txt.{}-1.tmp", ::getpid()); }
  // Only the output of a finished job may be saved elsewhere: the last batch made `output`.
  static std::string finished_output(const DispatchTest& test, const std::string& output) {
    BatchState state;
    BatchJob job;
    job.status = "completed";
    job.output = output;
    state.jobs.push_back(job);
    EXPECT_TRUE(save_batch_state(test.driver.context(), state));
    return output;
  }
};

TEST_P(PagePaths, AreRefusedOrCleanedUp) {
  const PathCase& c = GetParam();
  // Preparation runs before the call, under the same work folder the message refers to.
  const Json args = c.prepare(*this, driver.work_folder());
  const auto answer = driver.call(c.command, args);
  if (c.message.empty()) {
    EXPECT_TRUE(answer) << answer.error();
  } else {
    ASSERT_FALSE(answer) << *answer;
    // The message is only known at run time, so fmt::runtime is needed; {} becomes the work
    // folder.
    EXPECT_EQ(error_of(answer),
              fmt::format(fmt::runtime(c.message), driver.work_folder().string()));
  }
  c.check(driver);
}

// A literal would end at the NUL, so the NUL is added as a one-character string; the expected
// messages show it as \0.
const std::string k_nul_path = "a.docx" + std::string(1, '\0') + ".docx";

INSTANTIATE_TEST_SUITE_P(
    Cases, PagePaths,
    ::testing::Values(
        PathCase{"FifoDocumentInInspection",
                 [](const DispatchTest& fixture, const fs::path& work) {
                   // Inspection refuses the FIFO by its kind instead of opening it and waiting.
                   return Json{
                       {"options", fixture.batch_options({PagePaths::fifo(work)}, {"French"},
                                                         (work / "out").string())}};
                 },
                 "inspect_batch", "{}/pipe.docx is not a regular file"},
        PathCase{"FifoDocumentInABatch",
                 [](const DispatchTest& fixture, const fs::path& work) {
                   // A readable document before the FIFO: the batch is refused as a whole, before
                   // any state is saved.
                   return Json{
                       {"options", fixture.batch_options({k_docx, PagePaths::fifo(work)},
                                                         {"French"}, (work / "out").string())}};
                 },
                 "start_batch", "{}/pipe.docx is not a regular file",
                 [](const HeadlessDriver& d) {
                   EXPECT_FALSE(fs::exists(d.data_file("batch-state.json")));
                 }},
        PathCase{"FifoAsTheFileToSave",
                 [](const DispatchTest& test, const fs::path& work) {
                   // The FIFO is registered as a completed output, so the refusal comes from the
                   // file check and nothing is created at the destination.
                   return Json{{"output", PagePaths::finished_output(test, PagePaths::fifo(work))},
                               {"destination", (work / "saved.docx").string()}};
                 },
                 "save_translated_file", "{}/pipe.docx is not a regular file",
                 [](const HeadlessDriver& d) {
                   EXPECT_FALSE(fs::exists(d.work_folder() / "saved.docx"));
                 }},
        PathCase{"NulInADocument",
                 [](const DispatchTest& fixture, const fs::path& work) {
                   // A NUL in a document path is refused with the path printed up to and after it.
                   return Json{{"options", fixture.batch_options({k_nul_path}, {"French"},
                                                                 (work / "out").string())}};
                 },
                 "inspect_batch",
                 "The path a.docx\\0.docx holds a NUL character, which no file name may contain"},
        PathCase{"NulInTheOutputFolder",
                 [](const DispatchTest& fixture, const fs::path& work) {
                   // The NUL is appended to the output folder; the check comes before the folder
                   // is made or any state is saved.
                   return Json{
                       {"options", fixture.batch_options({k_docx}, {"French"},
                                                         (work / "out").string() + '\0' + "x")}};
                 },
                 "start_batch",
                 "The path {}/out\\0x holds a NUL character, which no file name may contain",
                 [](const HeadlessDriver& d) {
                   EXPECT_FALSE(fs::exists(d.work_folder() / "out"));
                   EXPECT_FALSE(fs::exists(d.data_file("batch-state.json")));
                 }},
        PathCase{"NulInALanguage",
                 [](const DispatchTest& fixture, const fs::path& work) {
                   // The length 7 keeps the NUL and the letters after it in the language.
                   return Json{
                       {"options", fixture.batch_options({k_docx}, {std::string("Fr\0ench", 7)},
                                                         (work / "out").string())}};
                 },
                 "start_batch",
                 "The language Fr\\0ench holds a NUL character, which no folder name may contain"},
        PathCase{"NulInTheSaveDestination",
                 [](const DispatchTest& test, const fs::path& work) {
                   // Two bytes are enough: the file only has to exist as a regular file to reach
                   // the destination check.
                   write_file((work / "made.docx").string(), "PK");
                   return Json{
                       {"output", PagePaths::finished_output(test, (work / "made.docx").string())},
                       {"destination", (work / "saved.docx").string() + '\0' + "x"}};
                 },
                 "save_translated_file",
                 "The path {}/saved.docx\\0x holds a NUL character, which no file name may "
                 "contain",
                 [](const HeadlessDriver& d) {
                   EXPECT_FALSE(fs::exists(d.work_folder() / "saved.docx"));
                 }},
        PathCase{"LeftoversOfDeadWritersGoWithTheNextSave",
                 [](const DispatchTest& fixture, const fs::path&) {
                   // The data folder gets a dead leftover of the settings file, a live one of the
                   // glossary, and one whose last part is "12-x" rather than two numbers.
                   fs::create_directories(fixture.driver.data_folder());
                   PagePaths::leave_dead_leftover(fixture.driver.data_folder());
                   for (const std::string name :
                        {PagePaths::live_leftover(), std::string(".notes.txt.12-x.tmp")}) {
                     write_file((fixture.driver.data_folder() / name).string(), "partial");
                   }
                   return Json{{"text", "A=B"}};
                 },
                 "save_glossary", "",
                 [](const HeadlessDriver& d) {
                   // Only the dead writer's leftover is gone after the save; the other two are
                   // left as they were, and the glossary holds the new text.
                   EXPECT_FALSE(fs::exists(d.data_folder() / PagePaths::k_dead_leftover));
                   EXPECT_TRUE(fs::exists(d.data_folder() / PagePaths::live_leftover()));
                   EXPECT_TRUE(fs::exists(d.data_folder() / ".notes.txt.12-x.tmp"));
                   EXPECT_EQ(read_file(d.data_file("glossary.txt")), "A=B");
                 }},
        // A review pack (like an approval's snapshot) is written into a folder of its own.
        PathCase{"LeftoversInEarlierPacksGoWithTheNextPack",
                 [](const DispatchTest& fixture, const fs::path&) {
                   // An earlier pack folder holds a dead and a live leftover; a completion report
                   // of "{}" lets the export proceed.
                   const fs::path old = fixture.driver.data_folder() / "review-packs" / "old";
                   fs::create_directories(old);
                   PagePaths::leave_dead_leftover(old);
                   write_file((old / PagePaths::live_leftover()).string(), "partial");
                   write_file(fixture.driver.data_file("completion-report.json"), "{}");
                   return Json::object();
                 },
                 "export_review_pack", "",
                 [](const HeadlessDriver& d) {
                   const fs::path old = d.data_folder() / "review-packs" / "old";
                   // The dead leftover in the old pack is removed, and the live one stays.
                   EXPECT_FALSE(fs::exists(old / PagePaths::k_dead_leftover));
                   EXPECT_TRUE(fs::exists(old / PagePaths::live_leftover()));
                 }}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return param.param.name; });

// Concurrency ------------------------------------------------------------------------------------

// Holds the batch's thread inside the first "batch-progress" event whose job list matches, so a
// test can act at a known point of the run; the thread goes on when the test releases it.
class ProgressGate {
 public:
  // The predicate is tested against the parsed job list of each progress event.
  explicit ProgressGate(std::function<bool(const Json& jobs)> match) : m_match(std::move(match)) {}

  void on_event(const test::RecordedEvent& event) {
    // Only progress events can be held; others pass through at once.
    if (event.name != "batch-progress") return;
    // Parsed before taking the lock, so an unparsable payload is skipped without holding anything.
    const auto jobs = parse_json(event.payload);
    std::unique_lock lock(m_mutex);
    // m_used makes only the first matching event hold; later matches pass straight through.
    if (m_used || !jobs || !m_match(*jobs)) return;
    // Marks the hold and wakes wait_until_held before this thread starts waiting for release.
    m_used = true;
    m_held = true;
    m_changed.notify_all();
    // Bounded, so a failing test cannot leave the batch's thread stuck for good.
    m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_released; });
  }

  // False if no matching event came within a minute, which the tests turn into a failed ASSERT.
  bool wait_until_held() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_held; });
  }

  // A release that comes before any hold also works: the later hold finds m_released set and
  // returns at once.
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  // Chooses the event to hold; it runs with the mutex held.
  std::function<bool(const Json&)> m_match;
  // Guards the three flags, shared by the batch's thread and the test's thread.
  std::mutex m_mutex;
  // One condition variable serves both directions: held for the test, released for the batch.
  std::condition_variable m_changed;
  bool m_used = false;
  bool m_held = false;
  bool m_released = false;
};

struct CancelCase {
  const char* name;
  // The event inside which the cancel arrives.
  std::function<bool(const Json& jobs)> cancel_point;
  // The start call's expected error text once the batch stops.
  std::string message;
  // The statuses saved when the run has stopped.
  std::vector<std::string> statuses;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelWhileRunning : public DispatchTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelWhileRunning, AnswersAtOnceAndEndsTheOpenStart) {
  const CancelCase& c = GetParam();
  // Shared, so the hook and the Release guard keep it alive whichever ends last.
  auto gate = std::make_shared<ProgressGate>(c.cancel_point);
  // The hook runs on the thread that emits, so holding inside it stops the batch at that event.
  driver.emitter().set_hook([gate](const test::RecordedEvent& event) { gate->on_event(event); });
  // Releases the gate when the test returns, also through a failed ASSERT, so the batch's thread
  // is never left waiting.
  struct Release {
    std::shared_ptr<ProgressGate> gate;
    ~Release() { gate->release(); }
  } release_on_exit{gate};

  const PendingCall start = driver.start(
      "start_batch",
      Json{{"options", batch_options({k_docx}, {"French", "German"}, output_root("out"))}});
  ASSERT_TRUE(start.handled());
  // The batch is now held inside the chosen event, and the start call is still open.
  ASSERT_TRUE(gate->wait_until_held());
  EXPECT_FALSE(start.answered());

  // The main thread stays free while the batch runs: both calls are answered before they return.
  const PendingCall cancel = driver.start("cancel_batch", Json::object());
  ASSERT_TRUE(cancel.answered());
  EXPECT_EQ(*cancel.wait(), "null");
  const PendingCall settings = driver.start("load_settings", Json::object());
  ASSERT_TRUE(settings.answered());
  EXPECT_TRUE(settings.wait());
  EXPECT_FALSE(start.answered());

  // Only now can the batch see the cancel, at the point after the held event.
  gate->release();
  const auto answer = start.wait();
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(error_of(answer), c.message);
  // The saved state shows each job's status where the run stopped.
  const Json state = *parse_json(read_file(driver.data_file("batch-state.json")));
  std::vector<std::string> statuses;
  for (const Json& job : state["jobs"]) statuses.push_back(job["status"]);
  EXPECT_EQ(statuses, c.statuses);
  // A cancelled batch writes no completion report.
  EXPECT_FALSE(fs::exists(driver.data_file("completion-report.json")));

  // Resume clears the flag and finishes the batch.
  const Json report = parsed_answer(driver.call("resume_batch", Json{{"apiKey", ""}}));
  EXPECT_EQ(report["files_generated"], 2);
}

// Cancelled in the first running event, the job in progress is saved as queued again, so both jobs
// read queued. Cancelled in the first completed event, the first job stays completed and the
// second stays queued, with the message that mentions Resume.
INSTANTIATE_TEST_SUITE_P(
    CancelPoints, CancelWhileRunning,
    ::testing::Values(CancelCase{"right_after_the_running_mark",
                                 [](const Json& jobs) { return any_job_is(jobs, "running"); },
                                 "Batch cancelled before starting the next file.",
                                 {"queued", "queued"}},
                      CancelCase{
                          "between_two_jobs",
                          [](const Json& jobs) { return any_job_is(jobs, "completed"); },
                          "Batch cancelled. Finished files were kept, and Resume will continue the "
                          "remaining queued jobs.",
                          {"completed", "queued"}}),
    [](const ::testing::TestParamInfo<CancelCase>& param) { return param.param.name; });

// A batch that ends abnormally (here the emitter throws on the batch's thread) still settles
// its call once, with the runtime's description of that end.
TEST_F(DispatchTest, AnAbnormalEndOfABatchIsRejectedOnce) {
  // Throws on the batch's thread at the first progress event.
  driver.emitter().set_hook([](const test::RecordedEvent& event) {
    if (event.name == "batch-progress") throw std::runtime_error("emitter exploded");
  });
  const auto answer = driver.call(
      "start_batch", Json{{"options", batch_options({k_docx}, {"French"}, output_root("out"))}});
  ASSERT_FALSE(answer) << *answer;
  // The task number varies from run to run, so the message is matched with a pattern for its
  // digits.
  EXPECT_TRUE(std::regex_match(
      error_of(answer), std::regex(R"(task [0-9]+ panicked with message "emitter exploded")")))
      << error_of(answer);
}

// A cache that ordinary use grows large (three languages of one long document make 48,000
// entries): approving and planning stay linear in its size, so these calls end in seconds where
// a reader that searches every key before each new one takes minutes.
TEST_F(DispatchTest, ApprovingAndPlanningEndOverALargeCache) {
  // 20,000 entries: 400 documents of 50 blocks each.
  constexpr size_t k_entries = 20'000;
  IncrementalCache cache;
  ApprovedTranslation entry;
  entry.source_fingerprint = "0123456789abcdef";
  entry.language = "French";
  entry.translation_fingerprint = "fedcba9876543210";
  for (size_t i = 0; i < k_entries; ++i) {
    // Block ids run b0 to b49 and repeat, e.g. i = 51 gives b1 of document 000001.
    entry.block_id = fmt::format("b{}", i % 50);
    // The six-digit zero padding makes the keys rise as i rises, so each is hinted at the end,
    // e.g. "/d/000001.docx::French::b1" for i = 51.
    cache.approved_translations.emplace_hint(
        cache.approved_translations.end(),
        fmt::format("/d/{:06}.docx::French::b{}", i / 50, i % 50), entry);
  }
  ASSERT_TRUE(save_incremental_cache(driver.context(), cache));

  const Json options = batch_options({k_docx}, {"French"}, output_root("out"));
  // The batch must run first, so that there is a latest batch to approve.
  ASSERT_TRUE(driver.call("start_batch", Json{{"options", options}}));
  // Approving twice: the second round works over the cache the first one grew, and each round
  // answers one record.
  for (int round = 0; round < 2; ++round) {
    const Json approved =
        parsed_answer(driver.call("approve_latest_batch", Json{{"approvedBy", "Dana"}}));
    ASSERT_EQ(approved.size(), 1u);
  }
  const Json estimate = parsed_answer(driver.call("inspect_batch", Json{{"options", options}}));
  ASSERT_EQ(estimate["incremental"].size(), 1u);
  EXPECT_EQ(estimate["incremental"][0]["changed_blocks"], 0);
  const IncrementalCache after = load_incremental_cache(driver.context()).value();
  // The cache grew by the document's unchanged blocks only once, since the second approval used
  // the same keys.
  EXPECT_EQ(after.approved_translations.size(),
            k_entries + estimate["incremental"][0]["unchanged_blocks"].get<size_t>());
}

// One batch runs per data folder. A start or a resume that comes while this window's batch runs
// is refused in words that point at this window's Cancel, and one that comes while another
// process holds the data folder's batch lock in words that point at the other window; neither
// touches the running batch, and once it has ended the next start runs.
TEST_F(DispatchTest, ASecondBatchWhileOneRunsIsRefused) {
  // Holds the first batch inside its first running event, so it is still running while the
  // refusals are tried.
  auto gate =
      std::make_shared<ProgressGate>([](const Json& jobs) { return any_job_is(jobs, "running"); });
  driver.emitter().set_hook([gate](const test::RecordedEvent& event) { gate->on_event(event); });
  struct Release {
    std::shared_ptr<ProgressGate> gate;
    ~Release() { gate->release(); }
  } release_on_exit{gate};

  const PendingCall first = driver.start(
      "start_batch", Json{{"options", batch_options({k_docx}, {"French"}, output_root("one"))}});
  ASSERT_TRUE(first.handled());
  ASSERT_TRUE(gate->wait_until_held());
  // A different document, language and output root, so any work it started would show up as the
  // "two" folder.
  const auto start_second = [&] {
    return driver.call("start_batch",
                       Json{{"options", batch_options({k_pptx}, {"German"}, output_root("two"))}});
  };
  const auto resume = [&] { return driver.call("resume_batch", Json{{"apiKey", ""}}); };
  const std::string here =
      "A batch is already running in this window. Wait for it to finish, or cancel it, before "
      "starting or resuming a batch.";
  // Both start and resume get the this-window refusal, the held batch's call stays open, and
  // nothing of the second batch was made.
  EXPECT_EQ(error_of(start_second()), here);
  EXPECT_EQ(error_of(resume()), here);
  EXPECT_FALSE(first.answered());
  EXPECT_FALSE(fs::exists(driver.work_folder() / "two"));
  // The refusal came from this window, so the session does not report another window.
  EXPECT_FALSE(parsed_answer(driver.call("batch_session"))["other_window"]);

  gate->release();
  // After release the first batch ends with its one file.
  EXPECT_EQ(parsed_answer(first.wait())["files_generated"], 1);

  // Another process's batch: its lock is held here, as that process would hold it.
  {
    // Taking the data folder's batch lock here is what another process holding it would look like;
    // the lock must be both obtained and present.
    const auto lock = lock_file_within(driver.data_file("batch-state.lock"), {});
    ASSERT_TRUE(lock && lock->has_value());
    const std::string elsewhere =
        "Another window is running a batch with this data folder. Wait for it to finish, or "
        "cancel it in that window, before starting or resuming a batch.";
    EXPECT_EQ(error_of(start_second()), elsewhere);
    EXPECT_EQ(error_of(resume()), elsewhere);
    // The session shows no batch running here, another window holding the lock, and this window's
    // last outcome unchanged.
    const Json session = parsed_answer(driver.call("batch_session"));
    EXPECT_FALSE(session["running"]);
    EXPECT_TRUE(session["other_window"]);
    // The refusals are not this window's batch: its outcome is still the first batch's.
    EXPECT_EQ(session["outcome"]["report"]["files_generated"], 1);
  }
  // With the lock gone at the end of the block, other_window reads false again and the second
  // batch runs.
  EXPECT_FALSE(parsed_answer(driver.call("batch_session"))["other_window"]);
  EXPECT_EQ(parsed_answer(start_second())["files_generated"], 1);
  EXPECT_TRUE(fs::exists(driver.work_folder() / "one" / "French"));
  EXPECT_TRUE(fs::exists(driver.work_folder() / "two" / "German"));
}

// A page loaded again while its window's batch runs finds the batch: that it runs, its newest job
// list, a cancel asked for before, and, through `await_batch`, the same end as the call that
// started it. After the end the session keeps that outcome until the next batch begins.
TEST_F(DispatchTest, APageLoadedAgainFindsTheRunningBatchAndItsEnd) {
  const Json fresh = parsed_answer(driver.call("batch_session"));
  // Before any batch the session has no jobs and no outcome, no cancel and no kept answers.
  EXPECT_EQ(fresh, Json::parse(R"({"running":false,"cancel_requested":false,"jobs":null,)"
                               R"("outcome":null,"other_window":false,"answers":[]})"));
  EXPECT_EQ(error_of(driver.call("await_batch")), "No batch has run in this window.");

  // Holds the batch once its first job has completed, with the second still to run.
  auto gate = std::make_shared<ProgressGate>(
      [](const Json& jobs) { return any_job_is(jobs, "completed"); });
  driver.emitter().set_hook([gate](const test::RecordedEvent& event) { gate->on_event(event); });
  struct Release {
    std::shared_ptr<ProgressGate> gate;
    ~Release() { gate->release(); }
  } release_on_exit{gate};
  const PendingCall start = driver.start(
      "start_batch",
      Json{{"options", batch_options({k_docx}, {"French", "German"}, output_root("out"))}});
  ASSERT_TRUE(gate->wait_until_held());

  const Json running = parsed_answer(driver.call("batch_session"));
  EXPECT_TRUE(running["running"]);
  EXPECT_FALSE(running["cancel_requested"]);
  EXPECT_TRUE(running["outcome"].is_null());
  // The list the page was sent last.
  EXPECT_EQ(running["jobs"], *parse_json(driver.emitter().payloads("batch-progress").back()));
  // await_batch is handled but stays open while the batch runs.
  const PendingCall awaited = driver.start("await_batch", Json::object());
  ASSERT_TRUE(awaited.handled());
  EXPECT_FALSE(awaited.answered());
  ASSERT_TRUE(driver.call("cancel_batch"));
  // The cancel is visible in the session before the batch has seen it.
  EXPECT_TRUE(parsed_answer(driver.call("batch_session"))["cancel_requested"]);

  gate->release();
  const auto ended = start.wait();
  const std::string cancelled =
      "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued "
      "jobs.";
  // The start call and the await both settle with the cancelled text.
  EXPECT_EQ(error_of(ended), cancelled);
  EXPECT_EQ(error_of(awaited.wait()), cancelled);
  const Json after = parsed_answer(driver.call("batch_session"));
  EXPECT_FALSE(after["running"]);
  EXPECT_TRUE(after["cancel_requested"]);
  // After the end, the outcome keeps the error text and the jobs keep the completed and queued
  // statuses.
  EXPECT_EQ(after["outcome"], (Json{{"error", cancelled}}));
  EXPECT_EQ(after["jobs"][0]["status"], "completed");
  EXPECT_EQ(after["jobs"][1]["status"], "queued");

  // The next batch begins afresh; its end is answered at once to a call that comes after it.
  const Json report = parsed_answer(driver.call("resume_batch", Json{{"apiKey", ""}}));
  // The resumed batch has ended, so a later await answers at once with its report.
  EXPECT_EQ(parsed_answer(driver.call("await_batch")), report);
  const Json resumed = parsed_answer(driver.call("batch_session"));
  // The new batch cleared the cancel and replaced the outcome with its report.
  EXPECT_FALSE(resumed["cancel_requested"]);
  EXPECT_EQ(resumed["outcome"], (Json{{"report", report}}));
  EXPECT_EQ(resumed["jobs"][1]["status"], "completed");
}

// The last answer of each call whose outcome the page shows is kept with the call's arguments,
// also when it refused, and says whether the session's batch began after it; a call that asks
// for no keeping, and the other commands, leave the kept answers as they were.
TEST_F(DispatchTest, TheSessionKeepsTheLastAnswerOfEachCallThePageShows) {
  // The answers the session keeps, as a JSON list.
  const auto kept = [&] { return parsed_answer(driver.call("batch_session"))["answers"]; };
  const Json options = batch_options({k_docx, k_pptx}, {"French"}, output_root("out"));
  const Json whole = Json{{"options", options}};
  const Json estimate = parsed_answer(driver.call("inspect_batch", whole));
  // An approval before any batch is refused, and the refusal is kept as an error entry.
  const std::string refused =
      error_of(driver.call("approve_latest_batch", Json{{"approvedBy", "A"}}));
  // keep_answer false sends the same command without keeping its answer.
  Json single = Json{{"options", batch_options({k_docx}, {"French"}, output_root("out"))}};
  single["keep_answer"] = false;
  ASSERT_TRUE(driver.call("inspect_batch", single));
  // save_glossary is not among the kept commands.
  ASSERT_TRUE(driver.call("save_glossary", Json{{"text", "a=b"}}));
  // Two entries in the order of the calls; args is the payload as sent, and before_batch is false
  // because no batch has begun.
  EXPECT_EQ(kept(),
            Json::parse(fmt::format(
                R"([{{"command":"inspect_batch","args":{},"before_batch":false,"value":{}}},)"
                R"({{"command":"approve_latest_batch","args":{{"approvedBy":"A"}},)"
                R"("before_batch":false,"error":{}}}])",
                whole.dump(), estimate.dump(), Json(refused).dump())));

  ASSERT_TRUE(driver.call("start_batch", whole));
  const Json records =
      parsed_answer(driver.call("approve_latest_batch", Json{{"approvedBy", "Reviewer Ana"}}));
  const Json pack = parsed_answer(driver.call("export_review_pack"));
  const Json answers = kept();
  // Still three entries: the inspection now reads before_batch true, and the newer approval took
  // the older one's place at index 1.
  ASSERT_EQ(answers.size(), 3u) << answers.dump();
  EXPECT_EQ(answers[0]["command"], "inspect_batch");
  EXPECT_TRUE(answers[0]["before_batch"]);
  EXPECT_EQ(answers[1], (Json{{"command", "approve_latest_batch"},
                              {"args", {{"approvedBy", "Reviewer Ana"}}},
                              {"before_batch", false},
                              {"value", records}}));
  EXPECT_EQ(answers[2], (Json{{"command", "export_review_pack"},
                              {"args", Json::object()},
                              {"before_batch", false},
                              {"value", pack}}));
}

// The form is kept as the page sent it, in memory only: nothing reaches the data folder.
TEST_F(DispatchTest, TheKeptFormComesBackAndTouchesNoFile) {
  // No form is kept until one is sent.
  EXPECT_EQ(*driver.call("load_form"), "null");
  const Json form = {{"files", {"/d/a.docx"}}, {"languages", {"German"}}, {"apiKey", "sk-kept"}};
  EXPECT_EQ(*driver.call("keep_form", Json{{"form", form}}), "null");
  EXPECT_EQ(parsed_answer(driver.call("load_form")), form);
  // A form that is not an object is refused, and the kept form stays as it was.
  EXPECT_EQ(error_of(driver.call("keep_form", Json{{"form", "text"}})),
            "invalid args `form` for command `keep_form`: invalid type: string \"text\", "
            "expected an object");
  EXPECT_EQ(parsed_answer(driver.call("load_form")), form);
  // The kept form, key included, leaves no file behind: the data folder is never created.
  EXPECT_FALSE(fs::exists(driver.data_folder()));
}

}  // namespace
}  // namespace qmx
