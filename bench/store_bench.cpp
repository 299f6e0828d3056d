// store_bench: how reading and writing the data files grows with their size.
//
//   store_bench [--sizes 12000,48000,200000] [--no-approval]
//
// For each size, a fresh data folder gets an incremental cache and an approval store of that
// many entries (approved translations; approval records), and the bench times: loading the
// cache and the store, one approval-status lookup, one change plan of a small corpus document,
// and one approval save (the cache's update for one document and language, and the store
// rewritten with one more record). Each is printed per entry, with its growth against the first
// size: a reader that searches its maps linearly grows with the size, a linear one stays flat
// (goal: at most 1.5x from the first size to the last).
// Then approve_latest_batch of 8 corpus documents x 3 languages runs once in an empty data
// folder and once over a cache of 48,000 entries (goal: at most 2x).
// The folders are made under TMPDIR (else /tmp) and removed.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/approval.h"
#include "approvals/approval_store.h"
#include "batch_state/batch_state.h"
#include "corpus_documents.h"
#include "incremental/cache.h"
#include "incremental/plan.h"
#include "office/content_blocks.h"
#include "size_list.h"
#include "support/atomic_write.h"
#include "support/data_folder.h"
#include "support/fnv.h"
#include "support/time.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double k_growth_goal = 1.5;
constexpr double k_approval_goal = 2.0;
constexpr size_t k_blocks_per_document = 50;
constexpr size_t k_languages_per_document = 4;
constexpr size_t k_approval_cache_entries = 48'000;
const std::vector<std::string> k_languages = {"German", "French", "Spanish", "Italian"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Sandbox {
  fs::path root;
  AppContext context;

  Sandbox() {
    root = bench::make_temporary_folder("qmx-store-bench");
    context.local_data_folder = [data = root / "data"]() -> Result<fs::path> { return data; };
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path data_file(std::string_view name) const {
    return root / "data" / k_app_identifier / name;
  }
};

// The text of a cache of `entries` approved translations: documents of 50 blocks approved in 4
// languages each, written by hand in the file's form (the writer under test is not used to make
// its own input).
std::string cache_text(size_t entries) {
  const size_t documents = std::max<size_t>(1, entries / (k_blocks_per_document * 4));
  const std::string when = "2026-01-02T03:04:05.123Z";
  std::string text = "{\n  \"documents\": {";
  for (size_t d = 0; d < documents; ++d) {
    text += fmt::format(
        "{}\n    \"/corpus/doc-{:06}.docx\": {{\n      \"path\": \"/corpus/doc-{:06}.docx\",\n"
        "      \"document_hash\": \"{}\",\n      \"blocks\": [",
        d == 0 ? "" : ",", d, d, hex16(fnv1a64(fmt::format("doc{}", d))));
    for (size_t b = 0; b < k_blocks_per_document; ++b) {
      text += fmt::format(
          "{}\n        {{\n          \"id\": \"word-block-{}\",\n          \"label\": \"Paragraph "
          "{}\",\n          \"kind\": \"paragraph\",\n          \"text_fingerprint\": \"{}\",\n"
          "          \"text_length\": {}\n        }}",
          b == 0 ? "" : ",", b + 1, b + 1, hex16(fnv1a64(fmt::format("{}:{}", d, b))), 40 + b);
    }
    text += fmt::format("\n      ],\n      \"captured_at\": \"{}\"\n    }}", when);
  }
  text += "\n  },\n  \"approved_translations\": {";
  size_t written = 0;
  for (size_t d = 0; written < entries; ++d) {
    for (size_t l = 0; l < k_languages_per_document && written < entries; ++l) {
      for (size_t b = 0; b < k_blocks_per_document && written < entries; ++b, ++written) {
        const std::string block = fmt::format("word-block-{}", b + 1);
        const std::string source = hex16(fnv1a64(fmt::format("{}:{}", d, b)));
        text += fmt::format(
            "{}\n    \"/corpus/doc-{:06}.docx::{}::{}\": {{\n      \"block_id\": \"{}\",\n"
            "      \"source_fingerprint\": \"{}\",\n      \"language\": \"{}\",\n"
            "      \"translation_fingerprint\": \"{}\",\n      \"approved_at\": \"{}\"\n    }}",
            written == 0 ? "" : ",", d, k_languages[l], block, block, source, k_languages[l],
            fnv1a64_hex(fmt::format("{}:{}:{}", source, k_languages[l], block)), when);
      }
    }
  }
  text += "\n  }\n}";
  return text;
}

// The text of an approval store of `records` records, one per document and language, with
// every record but the last of a pair superseded.
std::string store_text(size_t records) {
  std::string text = "{\n  \"approvals\": [";
  for (size_t i = 0; i < records; ++i) {
    const size_t document = i / k_languages_per_document;
    const std::string& language = k_languages[i % k_languages_per_document];
    const std::string source = fmt::format("/corpus/doc-{:06}.docx", document);
    const std::string id =
        fmt::format("approval-{}-{}", 1'760'000'000'000 + i, fnv1a64_hex(source + language));
    text += fmt::format(
        "{}\n    {{\n      \"id\": \"{}\",\n      \"language\": \"{}\",\n"
        "      \"file_name\": \"doc-{:06}.docx\",\n      \"source_file\": \"{}\",\n"
        "      \"output_file\": \"/out/{}/doc-{:06} - {}.docx\",\n"
        "      \"snapshot_path\": \"/data/approved-snapshots/{}/doc-{:06} - {}.docx\",\n"
        "      \"approved_date\": \"2026-01-02T03:04:05.123Z\",\n"
        "      \"approved_by\": \"Local reviewer\",\n      \"source_fingerprint\": \"{}\",\n"
        "      \"translation_fingerprint\": \"{}\",\n      \"status\": \"approved\"\n    }}",
        i == 0 ? "" : ",", id, language, document, source, language, document, language, id,
        document, language, hex16(fnv1a64(source)), hex16(fnv1a64(id)));
  }
  text += "\n  ]\n}";
  return text;
}

struct Row {
  std::string name;
  std::vector<double> seconds;  // one per size
};

// Runs `step` and answers its time; a failure ends the bench.
double timed(const std::string& what, const std::function<Status()>& step) {
  const auto start = Clock::now();
  if (auto done = step(); !done) {
    fmt::print(stderr, "store_bench: {}: {}\n", what, done.error());
    std::exit(1);
  }
  return seconds_since(start);
}

int measure_sizes(const std::vector<size_t>& sizes, const std::string& document) {
  std::vector<Row> rows = {{"load cache", {}},
                           {"load store", {}},
                           {"one lookup", {}},
                           {"one plan", {}},
                           {"approval save", {}}};
  for (const size_t size : sizes) {
    Sandbox box;
    const std::string cache = cache_text(size);
    const std::string store = store_text(size);
    if (!ensure_parent_folder(box.data_file("x")) ||
        !write_file_atomically(box.data_file("incremental-cache.json"), cache) ||
        !write_file_atomically(box.data_file("approval-baselines.json"), store)) {
      fmt::print(stderr, "store_bench: could not write the data files of {} entries\n", size);
      return 1;
    }
    fmt::print("{} entries: cache {:.1f} MB, store {:.1f} MB\n", size,
               static_cast<double>(cache.size()) / 1e6, static_cast<double>(store.size()) / 1e6);
    rows[0].seconds.push_back(timed("load cache", [&]() -> Status {
      QMX_TRY(load_incremental_cache(box.context));
      return {};
    }));
    rows[1].seconds.push_back(timed("load store", [&]() -> Status {
      QMX_TRY(load_approval_store(box.context));
      return {};
    }));
    rows[2].seconds.push_back(timed("lookup", [&]() -> Status {
      // The last record's document and language: a lookup that stops early gains nothing.
      const size_t last = size - 1;
      KeptApprovalStore fresh;
      const std::string status = lookup_approval_status(
          fmt::format("/corpus/doc-{:06}.docx", last / k_languages_per_document),
          k_languages[last % k_languages_per_document], box.context, fresh);
      if (status != "approved") return fail("the lookup did not find the last record");
      return {};
    }));
    rows[3].seconds.push_back(timed("plan", [&]() -> Status {
      QMX_TRY(plan_document(box.context, document));
      return {};
    }));
    rows[4].seconds.push_back(timed("approval save", [&]() -> Status {
      QMX_TRY(record_approved_translations(box.context, document, "French"));
      ApprovalStore loaded = QMX_TRY(load_approval_store(box.context));
      ApprovalRecord record = loaded.approvals.back();
      record.id += "-again";
      loaded.approvals.push_back(std::move(record));
      return save_approval_store(box.context, loaded);
    }));
  }

  fmt::print("\n{:<16}", "");
  for (const size_t size : sizes) fmt::print("{:>22}", fmt::format("{} entries", size));
  fmt::print("{:>10}\n", "growth");
  bool within = true;
  for (const Row& row : rows) {
    fmt::print("{:<16}", row.name);
    for (size_t i = 0; i < sizes.size(); ++i) {
      fmt::print("{:>22}", fmt::format("{:.3f} s {:.2f} us/e", row.seconds[i],
                                       1e6 * row.seconds[i] / static_cast<double>(sizes[i])));
    }
    const double first = row.seconds.front() / static_cast<double>(sizes.front());
    const double last = row.seconds.back() / static_cast<double>(sizes.back());
    const double growth = last / first;
    within = within && growth <= k_growth_goal;
    fmt::print("{:>9.2f}x\n", growth);
  }
  fmt::print("per-entry growth from {} to {} entries: goal <= {:.1f}x {}\n", sizes.front(),
             sizes.back(), k_growth_goal, within ? "ok" : "ABOVE GOAL");
  return 0;
}

// The batch state of a finished batch: every document in every language "completed", its output
// the source document itself (the approval snapshots whatever the job's output names).
BatchState finished_batch(const std::vector<std::string>& documents,
                          const std::vector<std::string>& languages) {
  BatchState state;
  state.id = "batch-1";
  state.created_at = utc_now();
  state.options.files = documents;
  state.options.languages = languages;
  for (const std::string& document : documents) {
    for (const std::string& language : languages) {
      BatchJob job;
      job.file = document;
      job.language = language;
      job.status = "completed";
      job.output = document;
      state.jobs.push_back(std::move(job));
    }
  }
  return state;
}

int measure_approval(const std::vector<std::string>& documents) {
  const std::vector<std::string> languages(k_languages.begin(), k_languages.begin() + 3);
  const BatchState state = finished_batch(documents, languages);
  const auto approve = [&](size_t cache_entries) -> double {
    Sandbox box;
    if (!ensure_parent_folder(box.data_file("x"))) std::exit(1);
    if (cache_entries > 0 && !write_file_atomically(box.data_file("incremental-cache.json"),
                                                    cache_text(cache_entries))) {
      std::exit(1);
    }
    if (!save_batch_state(box.context, state)) std::exit(1);
    return timed("approve_latest_batch", [&]() -> Status {
      QMX_TRY(approve_latest_batch(box.context, "Bench"));
      return {};
    });
  };
  const double empty = approve(0);
  const double full = approve(k_approval_cache_entries);
  const double ratio = full / empty;
  fmt::print("\napprove_latest_batch, {} documents x {} languages\n", documents.size(),
             languages.size());
  fmt::print("  empty data folder          {:.3f} s\n", empty);
  fmt::print("  over {} cache entries   {:.3f} s\n", k_approval_cache_entries, full);
  fmt::print("  ratio                      {:.2f} (goal <= {:.1f}) {}\n", ratio, k_approval_goal,
             ratio <= k_approval_goal ? "ok" : "ABOVE GOAL");
  return 0;
}

}  // namespace
}  // namespace qmx

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {12'000, 48'000, 200'000};
  bool approval = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = qmx::bench::parse_sizes(argv[++i]);
    } else if (arg == "--no-approval") {
      approval = false;
    } else {
      fmt::print(stderr, "usage: store_bench [--sizes 12000,48000,200000] [--no-approval]\n");
      return 2;
    }
  }
  // The eight largest corpus documents that can be fingerprinted; the smallest of them is the
  // one planned and approved in the size table.
  std::vector<std::string> documents;
  for (const std::string& path : qmx::bench::largest_corpus_documents(40)) {
    if (documents.size() < 8 && qmx::fingerprint_document(path)) documents.push_back(path);
  }
  if (documents.size() < 8 || sizes.empty()) {
    fmt::print(stderr, "store_bench: the corpus has too few documents\n");
    return 1;
  }
  int failed = qmx::measure_sizes(sizes, documents.back());
  if (approval) failed |= qmx::measure_approval(documents);
  return failed;
}
