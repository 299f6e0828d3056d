// batch_bench: what the batch runner costs beyond the work that a batch must do.
//
//   batch_bench [--small-only]
//
// Two batches with the mock provider, each in a fresh temporary data folder and output folder:
// the 20 largest corpus documents into 5 languages (100 jobs), and 40 small corpus documents into
// 25 languages (1,000 jobs). For each, the runner runs the planned batch (run_batch: estimate,
// every job, state saves, events, report), and then the same work is timed alone on the same
// jobs: the estimate (inspect_batch) and per job inspect_document, write_translated_document and
// assess_job_quality. Their ratio is the runner's own overhead (goal: at most 1.10). The state
// file is rewritten after every change of a job, so its cost grows with the batch: one save is
// timed at the batch's final size, and the line shows how much of the run the saves took.
// The folders are made under TMPDIR (else /tmp): TMPDIR=/dev/shm shows the runner without the
// disk flushes of the state file's atomic replacement.

#include <fmt/format.h>
#include <stdlib.h>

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
    for (const BatchJob& job : state.jobs) {
      QMX_TRY(inspect_document(job.file));
      const std::string output = output_path(root, job.file, job.language);
      std::error_code ignored;
      fs::create_directories(fs::path(output).parent_path(), ignored);
      auto provider = QMX_TRY(select_provider(options.provider, options.api_key));
      QMX_TRY(write_translated_document(
          job.file, output, build_translation_request(options, job.language), *provider));
      QMX_TRY(assess_job_quality(box.context, options, job));
    }
    return seconds_since(start);
  };
  auto work_before = work_alone((box.root / "work-before").string());

  // The runner, as a start runs it.
  const auto run_start = Clock::now();
  auto report = run_batch(box.context, BatchRuntime().cancel_requested, state);
  const double runner = seconds_since(run_start);
  auto work_after = work_alone((box.root / "work-after").string());
  if (!report || !work_before || !work_after) {
    fmt::print(stderr, "{}: {}\n", name,
               !report        ? report.error()
               : !work_before ? work_before.error()
                              : work_after.error());
    return 1;
  }
  const double work = std::min(*work_before, *work_after);

  // One save of the completed state's first k jobs, for growing k, split into its text and its
  // atomic write: a save is linear in the batch's size, and a run saves twice per job, so the
  // saves of a whole run grow with the square of the job count.
  struct SaveCost {
    size_t jobs = 0;
    size_t bytes = 0;
    double text = 0.0;
    double write = 0.0;
  };
  constexpr int k_samples = 5;
  std::vector<SaveCost> costs;
  for (size_t part : {jobs / 10, jobs / 4, jobs / 2, jobs}) {
    BatchState prefix = state;
    prefix.jobs.resize(part);
    const BatchJobTexts texts = batch_job_texts(prefix.jobs);
    SaveCost cost;
    cost.jobs = part;
    std::string text;
    const auto text_start = Clock::now();
    for (int i = 0; i < k_samples; ++i) text = batch_state_file_text(prefix, texts);
    cost.text = seconds_since(text_start) / k_samples;
    cost.bytes = text.size();
    const auto write_start = Clock::now();
    for (int i = 0; i < k_samples; ++i) {
      if (!write_data_file(box.context, "batch-state.json", text)) return 1;
    }
    cost.write = seconds_since(write_start) / k_samples;
    costs.push_back(cost);
  }
  const BatchJobTexts texts = batch_job_texts(state.jobs);
  const auto event_start = Clock::now();
  size_t payload = 0;
  for (int i = 0; i < k_samples; ++i) payload += batch_jobs_compact_text(texts).size();
  const double one_event = seconds_since(event_start) / k_samples;
  // The saves of the run, summed over the sizes the state had (the trapezoid over the samples).
  double run_saves = 0.0;
  size_t previous_jobs = 0;
  double previous_cost = 0.0;
  for (const SaveCost& cost : costs) {
    const double each = cost.text + cost.write;
    run_saves += 2.0 * static_cast<double>(cost.jobs - previous_jobs) * (each + previous_cost) / 2;
    previous_jobs = cost.jobs;
    previous_cost = each;
  }
  const double ratio = runner / work;

  fmt::print("{}: {} jobs ({} documents x {} languages)\n", name, jobs, files.size(), languages);
  fmt::print("  jobs per second          {:.1f}\n", static_cast<double>(jobs) / runner);
  fmt::print("  runner                   {:.3f} s\n", runner);
  fmt::print("  work alone               {:.3f} s (estimate {:.3f} s)\n", work, estimate_seconds);
  fmt::print("  overhead ratio           {:.3f} (goal <= {:.2f}) {}\n", ratio, k_overhead_goal,
             ratio <= k_overhead_goal ? "ok" : "ABOVE GOAL");
  for (const SaveCost& cost : costs) {
    fmt::print("  one save at {:>5} jobs   {:>8} bytes: text {:.2f} ms, atomic write {:.2f} ms\n",
               cost.jobs, cost.bytes, cost.text * 1e3, cost.write * 1e3);
  }
  fmt::print("  {} saves in the run     about {:.2f} s ({:.0f}% of the runner's overhead)\n",
             2 * jobs, run_saves, 100.0 * run_saves / std::max(runner - work, 1e-9));
  fmt::print("  {} events               {:.1f} MB of payload; the last one built in {:.2f} ms\n",
             box.emitter->events, static_cast<double>(box.emitter->bytes) / 1e6, one_event * 1e3);
  if (payload == 0) return 1;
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
