#include "batch/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch_test_support.h"

namespace qmx {
namespace {

using test::BatchSandbox;
using test::error_of;
using test::kBetweenJobs;
using test::mock_options;
using test::read_file;
using test::three_documents;
using test::write_file;

// Runs the batch body on the calling thread, as a blocking pool of one would.
const RunBlocking k_in_place = [](const std::function<Result<CompletionReport>()>& work) {
  return work();
};

TEST(BatchCommands, CancelAfterTwoOfSixThenResumeFinishesTheBatch) {
  BatchSandbox box;
  BatchRuntime runtime;
  // A cancel with no batch running sets the flag and tells the page; the next start clears it.
  ASSERT_TRUE(cancel_batch(box.context, runtime));
  EXPECT_TRUE(runtime.cancel_requested->load());
  ASSERT_EQ(box.emitter->events.size(), 1u);
  EXPECT_EQ(box.emitter->events[0].name, "batch-cancel-requested");
  EXPECT_EQ(box.emitter->events[0].payload, "true");
  box.emitter->events.clear();

  BatchOptions options = mock_options(three_documents(), {"German", "French"},
                                      (box.out.path() / "new" / "folder").string());
  options.provider = "auto";
  options.api_key = "";
  // The second job's end is emitted as event 4; the cancel arrives then.
  box.emitter->on_emit = [&](size_t index) {
    if (index == 4) {
      ASSERT_TRUE(cancel_batch(box.context, runtime));
    }
  };
  EXPECT_EQ(error_of(start_batch(box.context, runtime, options, k_in_place)), kBetweenJobs);
  EXPECT_TRUE(std::filesystem::is_directory(options.output_root));
  auto stored = box.stored_state();
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> statuses;
  for (const BatchJob& job : stored->jobs) statuses.push_back(job.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "queued", "queued",
                                                "queued", "queued"}));
  EXPECT_FALSE(std::filesystem::exists(box.data.file("completion-report.json")));
  EXPECT_EQ(error_of(export_report(box.context)), "No completion report exists yet.");

  // Resume clears the flag and runs the four remaining jobs; with no key anywhere the provider
  // "auto" is the mock.
  box.emitter->on_emit = nullptr;
  box.emitter->events.clear();
  auto report = resume_batch(box.context, runtime, "", k_in_place);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(runtime.cancel_requested->load());
  EXPECT_EQ(report->id, stored->id);
  EXPECT_EQ(report->files_generated, 6u);
  EXPECT_EQ(report->regenerated_items, 6u);
  // Four jobs, each marked running and then completed, after the first event.
  EXPECT_EQ(box.emitter->events.size(), 9u);
  const BatchState finished = box.stored_state().value();
  for (const BatchJob& job : finished.jobs) {
    EXPECT_EQ(job.status, "completed");
    EXPECT_TRUE(std::filesystem::exists(job.output)) << job.output;
    bool has_mock_warning = false;
    for (const QaWarning& warning : job.warnings) {
      has_mock_warning = has_mock_warning || warning.element_type == "provider";
    }
    EXPECT_TRUE(has_mock_warning) << job.file << " " << job.language;
  }
  EXPECT_EQ(export_report(box.context).value(), box.data.file("completion-report.json"));
}

TEST(BatchCommands, ResumeTakesTheKeyItIsGivenAndNeverStoresIt) {
  BatchSandbox box;
  // A closed loopback port: the provider that the key selects fails at once, offline.
  test::ScopedEnv base_url("QMX_OPENAI_BASE_URL", "http://127.0.0.1:9");
  BatchOptions options = mock_options({three_documents()[0]}, {"German"}, box.out.path().string());
  options.provider = "auto";
  options.api_key = "";
  BatchRuntime runtime;
  ASSERT_TRUE(start_batch(box.context, runtime, options, k_in_place));
  BatchState state = box.stored_state().value();
  state.jobs[0].status = "queued";
  ASSERT_TRUE(save_batch_state(box.context, state));

  auto report = resume_batch(box.context, runtime, "sk-resume-key", k_in_place);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->failed_items.size(), 1u);
  EXPECT_TRUE(report->failed_items[0].output.starts_with("OpenAI request failed: "))
      << report->failed_items[0].output;
  for (const auto& file : test::files_under(box.data.home())) {
    EXPECT_EQ(read_file(file.string()).find("sk-resume-key"), std::string::npos) << file;
  }
}

TEST(BatchCommands, StartFailuresLeaveThePreviousStateFile) {
  BatchSandbox box;
  BatchRuntime runtime;
  EXPECT_EQ(error_of(resume_batch(box.context, runtime, "", k_in_place)),
            "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(box.data.folder()));

  const std::string doc = three_documents()[0];
  ASSERT_TRUE(start_batch(box.context, runtime,
                          mock_options({doc}, {"German"}, box.out.path().string()), k_in_place));
  const std::string previous = read_file(box.state_file());

  // An output root below a file cannot be made.
  write_file(box.out.file("plain-file"), "x");
  EXPECT_EQ(error_of(start_batch(box.context, runtime,
                                 mock_options({doc}, {"German"}, box.out.file("plain-file/out")),
                                 k_in_place)),
            "Not a directory");
  // Planning fails on a document that cannot be read.
  EXPECT_EQ(
      error_of(start_batch(box.context, runtime,
                           mock_options({box.out.file("gone.docx")}, {"German"}, box.out.file("o")),
                           k_in_place)),
      "No such file or directory");
  EXPECT_EQ(read_file(box.state_file()), previous);
}

TEST(BatchCommands, StartClearsTheFlagThenPassesTheRuntimesAnswerOn) {
  BatchSandbox box;
  BatchRuntime runtime;
  runtime.cancel_requested->exchange(true);
  bool cleared_before_handoff = false;
  const RunBlocking panicking = [&](const std::function<Result<CompletionReport>()>&) {
    cleared_before_handoff = !runtime.cancel_requested->load();
    return Result<CompletionReport>(fail("task 7 panicked with message \"boom\""));
  };
  EXPECT_EQ(error_of(start_batch(box.context, runtime, mock_options({}, {}, ""), panicking)),
            "task 7 panicked with message \"boom\"");
  EXPECT_TRUE(cleared_before_handoff);
  runtime.cancel_requested->exchange(true);
  cleared_before_handoff = false;
  EXPECT_EQ(error_of(resume_batch(box.context, runtime, "", panicking)),
            "task 7 panicked with message \"boom\"");
  EXPECT_TRUE(cleared_before_handoff);
}

TEST(BatchCommands, CancelReportsAFailedEmitButKeepsTheFlag) {
  BatchSandbox box;
  BatchRuntime runtime;
  box.emitter->fail_at = 0;
  EXPECT_EQ(error_of(cancel_batch(box.context, runtime)), "window closed");
  EXPECT_TRUE(runtime.cancel_requested->load());
}

TEST(SaveTranslatedFile, CopiesIntoNewFoldersAndRefusesAMissingOutput) {
  test::TempDir dir;
  const std::string output = dir.file("out.docx");
  write_file(output, "translated bytes");

  EXPECT_EQ(error_of(save_translated_file(dir.file("none.docx"), dir.file("copy.docx"))),
            "Translated file does not exist yet: " + dir.file("none.docx"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.docx")));

  const std::string nested = dir.file("a/b/copy.docx");
  EXPECT_EQ(save_translated_file(output, nested).value(), nested);
  EXPECT_EQ(read_file(nested), "translated bytes");

  // Replacing an earlier copy.
  write_file(output, "second version");
  EXPECT_EQ(save_translated_file(output, nested).value(), nested);
  EXPECT_EQ(read_file(nested), "second version");
}

TEST(SaveTranslatedFile, NeverLosesTheOutput) {
  test::TempDir dir;
  const std::string output = dir.file("out.docx");
  write_file(output, "translated bytes");

  // The destination is the output itself, or a link to it: the file stays whole.
  EXPECT_EQ(save_translated_file(output, output).value(), output);
  EXPECT_EQ(read_file(output), "translated bytes");
  const std::string link = dir.file("link.docx");
  std::filesystem::create_symlink(output, link);
  EXPECT_EQ(save_translated_file(output, link).value(), link);
  EXPECT_EQ(read_file(output), "translated bytes");
  EXPECT_EQ(read_file(link), "translated bytes");

  // A copy that fails leaves an earlier destination as it was, with nothing beside it.
  const std::string destination = dir.file("kept/copy.docx");
  ASSERT_TRUE(save_translated_file(output, destination));
  std::filesystem::create_directory(dir.file("a-folder"));
  EXPECT_EQ(error_of(save_translated_file(dir.file("a-folder"), destination)), "Is a directory");
  EXPECT_EQ(read_file(destination), "translated bytes");
  EXPECT_EQ(test::files_under(dir.path() / "kept").size(), 1u);
}

// A save killed before its rename leaves its temporary file beside the destination; the next
// save of that name takes it away once it has stayed unchanged for an hour, and leaves what is
// not a dead writer's file of that name. A file whose writer seems gone but that changed within
// the hour stays: its writer may be one the process check cannot see (another process namespace,
// another machine sharing the folder).
TEST(SaveTranslatedFile, RemovesWhatAKilledSaveOfTheSameNameLeft) {
  test::TempDir dir;
  const std::string output = dir.file("out.docx");
  write_file(output, "translated bytes");
  const std::filesystem::path chosen = dir.path() / "chosen";
  std::filesystem::create_directory(chosen);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  const std::string left = fmt::format(".copy.docx.{}-3.tmp", gone);
  const std::vector<std::string> kept = {
      fmt::format(".notes.docx.{}-4.tmp", gone),      // another file's
      fmt::format(".copy.docx.{}-5.tmp", getppid()),  // a writer that still runs
      fmt::format(".copy.docx.{}-6.tmp", getpid()),   // this process's, maybe at work
      fmt::format(".copy.docx.x.{}-7.tmp", gone),     // the file "copy.docx.x"'s
  };
  for (const std::string& name : kept) write_file((chosen / name).string(), "half");
  write_file((chosen / left).string(), "half a copy");
  const auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& entry : std::filesystem::directory_iterator(chosen)) {
    std::filesystem::last_write_time(entry.path(), two_hours_ago);
  }
  const std::string linked = fmt::format(".copy.docx.{}-8.tmp", gone);
  std::filesystem::create_symlink(output, chosen / linked);
  const std::string recent = fmt::format(".copy.docx.{}-9.tmp", gone);
  write_file((chosen / recent).string(), "still being written");
  std::filesystem::last_write_time(
      chosen / recent, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(59));

  const std::string destination = (chosen / "copy.docx").string();
  EXPECT_EQ(save_translated_file(output, destination).value(), destination);
  EXPECT_EQ(read_file(destination), "translated bytes");
  EXPECT_FALSE(std::filesystem::exists(chosen / left));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(chosen / name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(chosen / linked));
  EXPECT_EQ(read_file((chosen / recent).string()), "still being written");
  EXPECT_EQ(read_file(output), "translated bytes");
}

}  // namespace
}  // namespace qmx
