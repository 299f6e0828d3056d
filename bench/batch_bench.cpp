// batch_bench: what the batch runner costs beyond the work that a batch must do.
//
//   batch_bench [--small-only]
//
// Two batches with the mock provider, each in a fresh temporary data folder and output folder:
// the 20 largest corpus documents into 5 languages (100 jobs), and 40 small corpus documents into
// 25 languages (1,000 jobs). For each, the runner runs the planned batch (run_batch: estimate,
// every job, state saves, events, report), and then the same work is timed alone on the same
// jobs: the estimate (inspect_batch) and per job inspect_document, write_translated_document and
// assess_job_quality. Their ratio is the runner's own overhead (goal: at most 1.10). Then the
// runner's own work is replayed alone: the state file is rewritten after every change of a job,
// so a save grows with the batch and the saves of a run with its square, and every event sends
// the whole job list. The breakdown shows the job texts, the state file's saves (and the same
// bytes replaced without the flush to disk), and the event payloads.
// The folders are made under TMPDIR (else /tmp): TMPDIR=/dev/shm shows the runner without the
// disk flushes of the state file's atomic replacement.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/estimate.h"
#include "batch/planning.h"
#include "batch/runner.h"
#include "batch_state/batch_state.h"
#include "office/inspection.h"
#include "openai/openai_provider.h"
#include "support/data_folder.h"
#include "translator/translated_copy.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double k_overhead_goal = 1.10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts events and keeps nothing: the payloads are built by the runner either way.
class CountingEmitter final : public EventEmitter {
 public:
  Status emit(std::string_view, std::string_view payload) override {
    ++events;
    bytes += payload.size();
    return {};
  }
  uint64_t events = 0;
  uint64_t bytes = 0;
};

// The corpus documents that can be translated, largest first.
std::vector<std::string> corpus_documents() {
  std::vector<std::pair<uintmax_t, std::string>> found;
  for (const char* sub : {"docx", "pptx"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QMX_CORPUS_DIR) / sub)) {
      const std::string path = entry.path().string();
      if (!path.ends_with(".docx") && !path.ends_with(".pptx")) continue;
      if (!inspect_document(path)) continue;
      found.emplace_back(entry.file_size(), path);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [size, path] : found) paths.push_back(std::move(path));
  return paths;
}

const std::vector<std::string> k_languages = {"German",     "French",     "Spanish",
                                              "Italian",    "Portuguese", "Dutch",
                                              "Polish",     "Swedish",    "Danish",
                                              "Finnish",    "Norwegian",  "Czech",
                                              "Hungarian",  "Romanian",   "Greek",
                                              "Turkish",    "Arabic",     "Hebrew",
                                              "Japanese",   "Korean",     "Chinese (Simplified)",
                                              "Vietnamese", "Thai",       "Indonesian",
                                              "Ukrainian"};

// The parts of the runner's own work, summed over a replay of its saves and events.
struct Replay {
  double job_texts = 0.0;
  double writes = 0.0;
  double unflushed_writes = 0.0;
  double payloads = 0.0;
  size_t planned_bytes = 0;
  size_t final_bytes = 0;
  uint64_t state_bytes = 0;
  uint64_t payload_bytes = 0;
};

// A replacement like the state file's (a temporary file renamed over the old one) without the
// flush to disk.
bool write_unflushed(const fs::path& path, std::string_view text) {
  const fs::path temp = fs::path(path).concat(".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written && ::rename(temp.c_str(), path.c_str()) == 0;
}

struct Sandbox {
  fs::path root;
  AppContext context;
  std::shared_ptr<CountingEmitter> emitter = std::make_shared<CountingEmitter>();

  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "qmx-batch-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    context.local_data_folder = [data = root / "data"]() -> Result<fs::path> { return data; };
    context.emitter = emitter;
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

int measure(const std::string& name, const std::vector<std::string>& files, size_t languages) {
  Sandbox box;
  BatchOptions options;
  options.files = files;
  options.languages.assign(k_languages.begin(),
                           k_languages.begin() + static_cast<std::ptrdiff_t>(languages));
  options.output_root = (box.root / "out").string();
  options.provider = "mock";
  options.model = "gpt-5.4-mini";
  options.preset = "Corporate";
  options.glossary = "ACME = ACME\nSafety -> Safety\n";
  options.memory = "Quarterly results = Quarterly results\n";

  auto planned = plan_batch(box.context, options);
  if (!planned) {
    fmt::print(stderr, "{}: planning failed: {}\n", name, planned.error());
    return 1;
  }
  BatchState state = *planned;
  const size_t jobs = state.jobs.size();
  if (auto saved = save_batch_state(box.context, state); !saved) {
    fmt::print(stderr, "{}: {}\n", name, saved.error());
    return 1;
  }

  // The prescribed work alone, on the same jobs, into an output folder of its own. It runs once
  // before the runner and once after, and the faster pass counts, so that neither side gains
  // from caches the other warmed.
  double estimate_seconds = 0.0;
  const auto work_alone = [&](const std::string& root) -> Result<double> {
    const auto start = Clock::now();
    QMX_TRY(inspect_batch(box.context, options));
    estimate_seconds = seconds_since(start);
    KeptCache kept;
    for (const BatchJob& job : state.jobs) {
      QMX_TRY(inspect_document(job.file));
      const std::string output = output_path(root, job.file, job.language);
      std::error_code ignored;
      fs::create_directories(fs::path(output).parent_path(), ignored);
      auto provider = QMX_TRY(select_provider(options.provider, options.api_key));
      QMX_TRY(write_translated_document(
          job.file, output, build_translation_request(options, job.language), *provider));
      QMX_TRY(assess_job_quality(box.context, options, job, kept));
    }
    return seconds_since(start);
  };
  // Each timed part starts with the disk idle, so that none pays for what an earlier part (or an
  // earlier run of the benchmark) left to be written back.
  ::sync();
  auto work_before = work_alone((box.root / "work-before").string());
  ::sync();

  // The runner, as a start runs it.
  const auto run_start = Clock::now();
  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  const double runner = seconds_since(run_start);
  ::sync();
  auto work_after = work_alone((box.root / "work-after").string());
  if (!report || !work_before || !work_after) {
    fmt::print(stderr, "{}: {}\n", name,
               !report        ? report.error()
               : !work_before ? work_before.error()
                              : work_after.error());
    return 1;
  }
  const double work = std::min(*work_before, *work_after);

  // The runner's own work alone: the run's saves and events replayed on the same jobs, from the
  // planned state to the finished one, each part timed. Every job goes queued -> running (its
  // text made again, an event, a save) -> finished (its text, a save, an event). The same state
  // texts are then written once more without the flush, which shows what the flushes cost.
  ::sync();
  Replay replay;
  {
    BatchState copy = *planned;
    auto start = Clock::now();
    BatchJobList replayed(std::move(copy));
    replay.job_texts += seconds_since(start);
    replay.planned_bytes = batch_state_file_text(replayed.texts()).size();
    const auto event = [&] {
      const auto event_start = Clock::now();
      replay.payload_bytes += replayed.compact_jobs().size();
      replay.payloads += seconds_since(event_start);
    };
    const auto save = [&]() -> bool {
      const auto write_start = Clock::now();
      if (!save_batch_state(box.context, replayed.texts())) return false;
      replay.writes += seconds_since(write_start);
      const std::string joined = batch_state_file_text(replayed.texts());
      replay.state_bytes += joined.size();
      const auto plain_start = Clock::now();
      if (!write_unflushed(box.root / "unflushed.json", joined)) return false;
      replay.unflushed_writes += seconds_since(plain_start);
      return true;
    };
    event();
    for (size_t i = 0; i < jobs; ++i) {
      start = Clock::now();
      BatchJob running = replayed.job(i);
      running.status = "running";
      replayed.set_job(i, std::move(running));
      replay.job_texts += seconds_since(start);
      event();
      if (!save()) return 1;
      start = Clock::now();
      replayed.set_job(i, state.jobs[i]);
      replay.job_texts += seconds_since(start);
      if (!save()) return 1;
      event();
    }
    replay.final_bytes = batch_state_file_text(replayed.texts()).size();
  }
  const double ratio = runner / work;
  const double own = replay.job_texts + replay.writes + replay.payloads;

  fmt::print("{}: {} jobs ({} documents x {} languages)\n", name, jobs, files.size(), languages);
  fmt::print("  jobs per second          {:.1f}\n", static_cast<double>(jobs) / runner);
  fmt::print("  runner                   {:.3f} s\n", runner);
  fmt::print("  work alone               {:.3f} s (estimate {:.3f} s)\n", work, estimate_seconds);
  fmt::print("  overhead ratio           {:.3f} (goal <= {:.2f}) {}\n", ratio, k_overhead_goal,
             ratio <= k_overhead_goal ? "ok" : "ABOVE GOAL");
  fmt::print("  runner minus work        {:.3f} s\n", runner - work);
  fmt::print("  the run's {} saves and {} events replayed alone: {:.3f} s\n", 2 * jobs,
             box.emitter->events, own);
  fmt::print("    job texts              {:.3f} s\n", replay.job_texts);
  const double saves = static_cast<double>(2 * std::max<size_t>(jobs, 1));
  fmt::print(
      "    state file saves       {:.3f} s ({:.2f} MB planned, {:.2f} MB at the end, "
      "{:.0f} MB in all; {:.2f} ms per save)\n",
      replay.writes, static_cast<double>(replay.planned_bytes) / 1e6,
      static_cast<double>(replay.final_bytes) / 1e6, static_cast<double>(replay.state_bytes) / 1e6,
      1e3 * replay.writes / saves);
  fmt::print(
      "      the same bytes replaced without the flush {:.3f} s, so flushing about "
      "{:.2f} ms per save\n",
      replay.unflushed_writes, 1e3 * (replay.writes - replay.unflushed_writes) / saves);
  fmt::print("    event payloads         {:.3f} s ({:.0f} MB; the run sent {:.0f} MB)\n",
             replay.payloads, static_cast<double>(replay.payload_bytes) / 1e6,
             static_cast<double>(box.emitter->bytes) / 1e6);
  fmt::print("  the rest                 {:.3f} s (the work itself running slower in the run)\n",
             runner - work - own);
  if (replay.payload_bytes == 0) return 1;
  return 0;
}

}  // namespace
}  // namespace qmx

int main(int argc, char** argv) {
  const bool small_only = argc > 1 && std::string_view(argv[1]) == "--small-only";
  const std::vector<std::string> documents = qmx::corpus_documents();
  if (documents.size() < 40) {
    fmt::print(stderr, "batch_bench: the corpus at {} has too few documents\n", QMX_CORPUS_DIR);
    return 1;
  }
  int failed = 0;
  if (!small_only) {
    failed |= qmx::measure("largest", {documents.begin(), documents.begin() + 20}, 5);
  }
  failed |= qmx::measure("small", {documents.end() - 40, documents.end()}, 25);
  return failed;
}
