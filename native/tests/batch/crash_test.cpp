// A batch process killed in the middle of a job, then resumed by a new process: the resume
// finishes every job, runs the interrupted one again from its start, and no file is damaged.

#include <expat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "approvals/approval_store.h"
#include "batch/batch_test_support.h"
#include "batch/commands.h"
#include "incremental/cache.h"
#include "office/inspection.h"
#include "office/package.h"
#include "translator/translated_copy.h"

namespace qmx {
namespace {

using test::BatchSandbox;
using test::mock_options;

// Appends the job statuses of every progress event to a file, one line per event, so that the
// parent can read what a child process did.
class LoggingEmitter final : public EventEmitter {
 public:
  explicit LoggingEmitter(std::string path) : m_path(std::move(path)) {}
  Status emit(std::string_view event, std::string_view payload_json) override {
    if (event != "batch-progress") return {};
    std::string line;
    for (const Json& job : Json::parse(payload_json)) {
      line += (line.empty() ? "" : ",") + job.at("status").get<std::string>();
    }
    std::ofstream(m_path, std::ios::app) << line << '\n';
    return {};
  }

 private:
  std::string m_path;
};

// Runs `body` in a child process and returns its pid; the child's exit status is 0 when the
// body gives true.
template <class Body>
pid_t run_in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

bool translatable_parts_well_formed(const std::string& path, DocumentKind kind) {
  auto reader = open_package(path);
  if (!reader) return false;
  for (uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->entry(i);
    if (!entry) return false;
    if (entry->is_directory || !is_translatable_part(kind, entry->name)) continue;
    auto bytes = reader->read(i);
    if (!bytes) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, bytes->data(), static_cast<int>(bytes->size()), XML_TRUE) !=
                    XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (!ok) return false;
  }
  return true;
}

TEST(BatchCrash, KilledMidJobThenResumedInANewProcess) {
  BatchSandbox box;
  const std::string big = test::corpus_document("docx/poi__bug57031.docx");
  const BatchOptions options =
      mock_options({test::three_documents()[0], big, test::three_documents()[2]},
                   {"German", "French"}, box.out.path().string());
  // Job 2 (the document with the most runs, into German) is the one cut short: its write lasts
  // long enough to be caught.
  const std::string interrupted_output = output_path(options.output_root, big, "German");
  const std::string interrupted_temp = interrupted_output + ".tmp";

  const pid_t first = run_in_child([&] {
    AppContext context = box.data.context;
    return start_batch_worker(context, options, BatchRuntime().cancel_requested).has_value();
  });
  // The writer's temporary file appears when the job's translation has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(interrupted_temp) &&
         !std::filesystem::exists(interrupted_output) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(std::filesystem::exists(interrupted_temp)) << "the child never reached job 2";
  ASSERT_EQ(kill(first, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The file tells the story up to the kill: the job stays "running", its output unwritten.
  auto stopped = box.stored_state();
  ASSERT_TRUE(stopped) << stopped.error();
  std::vector<std::string> statuses;
  for (const BatchJob& job : stopped->jobs) statuses.push_back(job.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "running", "queued",
                                                "queued", "queued"}));
  EXPECT_FALSE(std::filesystem::exists(interrupted_output));

  const std::string log = box.out.file("resume-events.log");
  const pid_t second = run_in_child([&] {
    AppContext context = box.data.context;
    context.emitter = std::make_shared<LoggingEmitter>(log);
    return resume_batch_worker(context, "", BatchRuntime().cancel_requested).has_value();
  });
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The resume took the interrupted job again from its start and left the finished ones alone.
  EXPECT_EQ(test::read_file(log),
            "completed,completed,running,queued,queued,queued\n"
            "completed,completed,running,queued,queued,queued\n"
            "completed,completed,completed,queued,queued,queued\n"
            "completed,completed,completed,running,queued,queued\n"
            "completed,completed,completed,completed,queued,queued\n"
            "completed,completed,completed,completed,running,queued\n"
            "completed,completed,completed,completed,completed,queued\n"
            "completed,completed,completed,completed,completed,running\n"
            "completed,completed,completed,completed,completed,completed\n");

  // Every data file reads back, and every output is a whole package.
  auto finished = box.stored_state();
  ASSERT_TRUE(finished) << finished.error();
  for (const BatchJob& job : finished->jobs) {
    EXPECT_EQ(job.status, "completed");
    ASSERT_TRUE(inspect_document(job.output)) << job.output;
    EXPECT_TRUE(translatable_parts_well_formed(
        job.output, job.output.ends_with(".docx") ? DocumentKind::Word : DocumentKind::PowerPoint))
        << job.output;
  }
  EXPECT_FALSE(std::filesystem::exists(interrupted_temp));
  EXPECT_TRUE(load_incremental_cache(box.data.context));
  EXPECT_TRUE(load_approval_store(box.data.context));
  EXPECT_TRUE(parse_json(test::read_file(box.data.file("completion-report.json"))));
  for (const auto& entry : std::filesystem::directory_iterator(box.data.folder())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace qmx
