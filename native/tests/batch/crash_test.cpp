// A batch process killed in the middle of a job, then resumed by a new process: the resume
// finishes every job, runs the interrupted one again from its start, and no file is damaged.

#include <arpa/inet.h>
#include <expat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approvals/approval.h"
#include "approvals/approval_store.h"
#include "batch/batch_test_support.h"
#include "batch/commands.h"
#include "incremental/cache.h"
#include "office/inspection.h"
#include "office/main_part.h"
#include "office/package.h"
#include "support/fnv.h"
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

// Sends every text from the start of one job on to an OpenAI address where nobody answers: a
// loopback socket that takes connections and never reads them. The process is then held in the
// middle of writing that job's copy, after its temporary file was made, for as long as the
// parent needs to kill it, however loaded the machine is. The provider, its key and its address
// are read afresh for every document, so the jobs before it run with the mock.
class StallFromJob final : public EventEmitter {
 public:
  StallFromJob(size_t job, int port)
      : m_job(job), m_address("http://127.0.0.1:" + std::to_string(port)) {}
  Status emit(std::string_view event, std::string_view payload_json) override {
    if (event != "batch-progress") return {};
    const Json jobs = Json::parse(payload_json);
    if (jobs.at(m_job).at("status") == "running") {
      ::setenv("QMX_TRANSLATION_PROVIDER", "openai", 1);
      ::setenv("OPENAI_API_KEY", "sk-test", 1);
      ::setenv("QMX_OPENAI_BASE_URL", m_address.c_str(), 1);
    }
    return {};
  }

 private:
  size_t m_job;
  std::string m_address;
};

// A listening loopback socket on a free port, or -1.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Runs `body` in a child process and returns its pid; the child's exit status is 0 when the
// body gives true.
template <class Body>
pid_t run_in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// The child's wait status once it has ended; a child still running after `limit` is killed and
// gives nothing, so a hang fails the test instead of holding it.
std::optional<int> wait_for_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

bool translatable_parts_well_formed(const std::string& path, DocumentKind kind) {
  auto reader = open_package(path);
  if (!reader) return false;
  const auto parts = translatable_parts(*reader, kind);
  if (!parts) return false;
  for (uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->entry(i);
    if (!entry) return false;
    if (entry->is_directory || !is_translatable_part(*parts, entry->name)) continue;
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
  // Job 2 (the document with the most runs, into German) is the one cut short, held in the
  // middle of its write by a translation request that is never answered.
  const std::string interrupted_output = output_path(options.output_root, big, "German");
  const std::string interrupted_temp = interrupted_output + ".tmp";
  int port = 0;
  const int listener = listen_on_loopback(port);
  ASSERT_GE(listener, 0) << "no loopback socket";

  const pid_t first = run_in_child([&] {
    AppContext context = box.data.context;
    context.emitter = std::make_shared<StallFromJob>(2, port);
    return start_batch_worker(context, options, BatchRuntime().cancel_requested).has_value();
  });
  // The first request of job 2 arrives once its translation has begun in the temporary file.
  pollfd request{listener, POLLIN, 0};
  const int arrived = ::poll(&request, 1, 120'000);
  ::close(listener);
  if (arrived <= 0) wait_for_child(first, std::chrono::seconds(0));  // ends it, whatever it does
  ASSERT_GT(arrived, 0) << "the child never reached job 2";
  EXPECT_TRUE(std::filesystem::exists(interrupted_temp));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  const std::optional<int> killed = wait_for_child(first, std::chrono::seconds(60));
  ASSERT_TRUE(killed && WIFSIGNALED(*killed));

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
  const std::optional<int> resumed = wait_for_child(second, std::chrono::seconds(150));
  ASSERT_TRUE(resumed) << "the resume did not end";
  ASSERT_TRUE(WIFEXITED(*resumed));
  ASSERT_EQ(WEXITSTATUS(*resumed), 0);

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

// What a child's batch did, written for the parent: "ok" or the failure, then each job's status
// and output (its message when it failed), one line each.
bool write_outcome(const std::string& path, const Result<CompletionReport>& report,
                   const AppContext& context) {
  std::string text = report ? "ok\n" : report.error() + "\n";
  if (auto state = load_batch_state(context); report && state) {
    for (const BatchJob& job : state->jobs) text += job.status + "\t" + job.output + "\n";
  }
  std::ofstream(path) << text;
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Two processes with data folders of their own write one output folder at the same time: a job
// may fail because the other process is writing the same file, but every job reported completed
// has a whole package at its output, and no temporary file is left.
TEST(BatchCrash, TwoWritersOfOneOutputFolderLeaveOnlyWholeFiles) {
  BatchSandbox first_box;
  BatchSandbox second_box;
  const std::string big = test::corpus_document("docx/poi__bug57031.docx");
  const BatchOptions options = mock_options({big, test::three_documents()[0], big},
                                            {"German", "French"}, first_box.out.path().string());
  std::vector<pid_t> children;
  std::vector<std::string> outcomes;
  for (BatchSandbox* box : {&first_box, &second_box}) {
    outcomes.push_back(box->out.file("outcome.txt"));
    children.push_back(run_in_child([&, box, outcome = outcomes.back()] {
      // Each sandbox's own folder: the environment names only the last one made.
      AppContext context = box->data.context;
      context.local_data_folder = [home = box->data.home()]() -> Result<std::filesystem::path> {
        return home;
      };
      return write_outcome(
          outcome, start_batch_worker(context, options, BatchRuntime().cancel_requested), context);
    }));
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
  }
  size_t completed = 0;
  for (const std::string& outcome : outcomes) {
    const std::vector<std::string> lines = lines_of(test::read_file(outcome));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0], "ok");
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t tab = lines[i].find('\t');
      const std::string status = lines[i].substr(0, tab);
      const std::string output = lines[i].substr(tab + 1);
      if (status == "completed") {
        ++completed;
        ASSERT_TRUE(inspect_document(output)) << output;
        EXPECT_TRUE(translatable_parts_well_formed(output, DocumentKind::Word)) << output;
      } else {
        EXPECT_EQ(status, "failed");
        EXPECT_TRUE(output.starts_with("Could not create ") &&
                    output.ends_with(".docx.tmp: another writer is saving the same file"))
            << output;
      }
    }
  }
  EXPECT_GE(completed, 4u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(first_box.out.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// Two processes of the program start a batch with one data folder: the second is refused while
// the first runs (or, when the first has already ended, runs after it); the state file always
// holds one whole batch.
TEST(BatchCrash, ASecondProcessCannotRunABatchOfTheSameDataFolder) {
  BatchSandbox box;
  const std::string big = test::corpus_document("docx/poi__bug57031.docx");
  const BatchOptions options = mock_options({big, big}, {"German"}, box.out.path().string());
  const RunBlocking in_place = [](const std::function<Result<CompletionReport>()>& work) {
    return work();
  };
  std::vector<pid_t> children;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    outcomes.push_back(box.out.file(fmt::format("outcome-{}.txt", i)));
    children.push_back(run_in_child([&, outcome = outcomes.back()] {
      AppContext context = box.data.context;
      return write_outcome(outcome, start_batch(context, BatchRuntime(), options, in_place),
                           context);
    }));
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  size_t ran = 0;
  for (const std::string& outcome : outcomes) {
    const std::vector<std::string> lines = lines_of(test::read_file(outcome));
    ASSERT_FALSE(lines.empty());
    if (lines[0] != "ok") {
      EXPECT_EQ(lines[0],
                "Another window is running a batch with this data folder. Wait for it to finish, "
                "or cancel it in that window, before starting or resuming a batch.");
      continue;
    }
    ++ran;
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("completed\t"));
  }
  EXPECT_GE(ran, 1u);
  auto state = box.stored_state();
  ASSERT_TRUE(state) << state.error();
  for (const BatchJob& job : state->jobs) {
    EXPECT_EQ(job.status, "completed");
    EXPECT_TRUE(inspect_document(job.output)) << job.output;
  }
}

// Two processes of the program (two windows) approve the latest batch of one data folder at the
// same moment, three times over: the one that comes second waits for the first, so the store
// keeps every record that either call answered, each with its snapshot, and one record of each
// file and language stays approved.
TEST(BatchCrash, TwoProcessesApprovingAtOnceKeepEveryRecord) {
  BatchSandbox box;
  const std::vector<std::string> languages = {"German", "French", "Dutch"};
  BatchState state;
  state.id = "batch-1";
  state.created_at = utc_now();
  state.options = mock_options({}, languages, box.out.path().string());
  for (size_t d = 0; d < 10; ++d) {
    const std::string& original = test::three_documents()[d % 3];
    const std::string extension = std::filesystem::path(original).extension().string();
    const std::string file = box.out.file(fmt::format("doc-{}{}", d, extension));
    std::filesystem::copy_file(original, file);
    state.options.files.push_back(file);
    for (const std::string& language : languages) {
      BatchJob job;
      job.file = file;
      job.language = language;
      job.status = "completed";
      job.output = box.out.file(fmt::format("doc-{} - {}{}", d, language, extension));
      test::write_file(job.output, fmt::format("translation of {} into {}", d, language));
      state.jobs.push_back(std::move(job));
    }
  }
  ASSERT_TRUE(save_batch_state(box.context, state));

  std::vector<std::string> answered;
  for (int round = 0; round < 3; ++round) {
    // Both children are made first and start together when the parent closes the pipe.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
      outcomes.push_back(box.out.file(fmt::format("approval-{}-{}.txt", round, i)));
      children.push_back(run_in_child([&, outcome = outcomes.back()] {
        ::close(start[1]);
        char ignored = 0;
        (void)::read(start[0], &ignored, 1);
        const auto made = approve_latest_batch(box.data.context, fmt::format("Reviewer {}", i));
        std::string text = made ? "ok\n" : made.error() + "\n";
        for (const ApprovalRecord& record : made.value_or(std::vector<ApprovalRecord>{})) {
          text += record.id + "\n";
        }
        std::ofstream(outcome) << text;
        return true;
      }));
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
      const std::optional<int> ended = wait_for_child(child, std::chrono::seconds(120));
      ASSERT_TRUE(ended && WIFEXITED(*ended)) << "an approval did not end";
    }
    for (const std::string& outcome : outcomes) {
      const std::vector<std::string> lines = lines_of(test::read_file(outcome));
      ASSERT_FALSE(lines.empty());
      ASSERT_EQ(lines[0], "ok");
      EXPECT_EQ(lines.size(), 31u);
      answered.insert(answered.end(), lines.begin() + 1, lines.end());
    }
  }

  const auto store = load_approval_store(box.data.context);
  ASSERT_TRUE(store) << store.error();
  std::vector<std::string> stored;
  std::map<std::string, size_t> approved;
  for (const ApprovalRecord& record : store->approvals) {
    stored.push_back(record.id);
    EXPECT_EQ(fnv1a64_hex(test::read_file(record.snapshot_path)), record.translation_fingerprint)
        << record.snapshot_path;
    if (record.status == "approved") ++approved[record.source_file + "|" + record.language];
  }
  std::sort(answered.begin(), answered.end());
  std::sort(stored.begin(), stored.end());
  std::vector<std::string> lost;
  std::set_difference(answered.begin(), answered.end(), stored.begin(), stored.end(),
                      std::back_inserter(lost));
  EXPECT_EQ(answered.size(), 180u);
  EXPECT_EQ(stored.size(), 180u);
  EXPECT_EQ(lost.size(), 0u) << "answered as saved, missing from the store";
  EXPECT_EQ(approved.size(), 30u);
  for (const auto& [pair, count] : approved) EXPECT_EQ(count, 1u) << pair;
  // The newest record of each file and language is its approved one.
  for (size_t i = store->approvals.size() - 30; i < store->approvals.size(); ++i) {
    EXPECT_EQ(store->approvals[i].status, "approved") << store->approvals[i].id;
  }
  const auto cache = load_incremental_cache(box.data.context);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(cache->documents.size(), 10u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.data.folder())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace qmx
