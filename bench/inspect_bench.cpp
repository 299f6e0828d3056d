// Measures inspect_document and fingerprint_document against a baseline that does only the
// unavoidable work of each: opening the package and unpacking the entries that the operation
// reads (for fingerprinting, after reading the whole file into memory as it does), with libzip
// directly, so that a slower ZIP layer of our own shows in the ratios.
//
// Usage: inspect_bench [document ...]   (default: the five largest .docx/.pptx of the corpus)
// Prints one line per document with both ratios; the goal is at most 1.3 for each.

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corpus_documents.h"
#include "office/content_blocks.h"
#include "office/inspection.h"
#include "office/package.h"
#include "support/file.h"

namespace {

namespace fs = std::filesystem;
using qmx::Result;
using Clock = std::chrono::steady_clock;

// libzip's own reading, with none of our ZIP layer: unpacks every entry that the operation reads
// (the corpus's Word bodies all lie at the usual name) into one reused buffer. Returns false on
// any failure.
bool unpack_translatable(zip_t* archive, qmx::DocumentKind kind, size_t& unpacked) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::string buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return false;
    if (!qmx::is_translatable_part(qmx::TranslatableParts{kind}, st.name)) continue;
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return false;
    buffer.resize(static_cast<size_t>(st.size) + 1);
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    zip_fclose(file);
    if (got < 0) return false;
    unpacked += static_cast<size_t>(got);
  }
  return true;
}

bool baseline_inspect(const std::string& path, qmx::DocumentKind kind, size_t& unpacked) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return false;
  const bool ok = unpack_translatable(archive, kind, unpacked);
  zip_discard(archive);
  return ok;
}

// Fingerprinting reads the whole file into memory first and opens the archive over it.
bool baseline_fingerprint(const std::string& path, qmx::DocumentKind kind, size_t& unpacked) {
  auto file = qmx::open_for_reading(path);
  if (!file) return false;
  auto bytes = qmx::read_from_start(*file);
  if (!bytes) return false;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    return false;
  }
  const bool ok = unpack_translatable(archive, kind, unpacked);
  zip_discard(archive);
  return ok;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Timing {
  double baseline_ms = 1e300;
  double measured_ms = 1e300;
};

// The fastest round of each of the two, in milliseconds. Their rounds alternate, so that a
// change of load on the machine meets both alike; they repeat until about a second has passed
// (at least five rounds each).
Result<Timing> race(const std::function<bool()>& baseline,
                    const std::function<Result<bool>()>& measured) {
  Timing timing;
  const auto start = Clock::now();
  for (int round = 0; round < 5 || (elapsed_ms(start) < 1000 && round < 20000); ++round) {
    auto t0 = Clock::now();
    if (!baseline()) return qmx::fail("the baseline could not unpack the document");
    timing.baseline_ms = std::min(timing.baseline_ms, elapsed_ms(t0));
    t0 = Clock::now();
    if (auto ok = measured(); !ok) return qmx::fail(std::move(ok.error()));
    timing.measured_ms = std::min(timing.measured_ms, elapsed_ms(t0));
  }
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) paths = qmx::bench::largest_corpus_documents(5);
  if (paths.empty()) {
    std::fprintf(stderr, "no documents to measure\n");
    return 1;
  }
  int status = 0;
  for (const auto& path : paths) {
    const auto kind = qmx::document_kind(path);
    if (!kind) {
      std::printf("%s: %s\n", path.c_str(), kind.error().c_str());
      status = 1;
      continue;
    }
    const qmx::DocumentKind document_kind = kind->kind;
    size_t unpacked = 0;
    if (!baseline_inspect(path, document_kind, unpacked)) {
      std::printf("%s: the baseline could not unpack the document\n", path.c_str());
      status = 1;
      continue;
    }
    const size_t unpacked_once = unpacked;
    const auto inspect = race([&] { return baseline_inspect(path, document_kind, unpacked); },
                              [&]() -> Result<bool> {
                                auto profile = qmx::inspect_document(path);
                                if (!profile) return qmx::fail(std::move(profile.error()));
                                return true;
                              });
    const auto fingerprint =
        race([&] { return baseline_fingerprint(path, document_kind, unpacked); },
             [&]() -> Result<bool> {
               auto result = qmx::fingerprint_document(path);
               if (!result) return qmx::fail(std::move(result.error()));
               return true;
             });
    if (!inspect || !fingerprint) {
      std::printf("%s: %s\n", path.c_str(),
                  (!inspect ? inspect.error() : fingerprint.error()).c_str());
      status = 1;
      continue;
    }
    std::printf(
        "%s (%.1f MB, %.1f MB unpacked): inspect %.3f ms / baseline %.3f ms = %.2f; "
        "fingerprint %.3f ms / baseline %.3f ms = %.2f\n",
        fs::path(path).filename().string().c_str(),
        static_cast<double>(fs::file_size(path)) / 1048576.0,
        static_cast<double>(unpacked_once) / 1048576.0, inspect->measured_ms, inspect->baseline_ms,
        inspect->measured_ms / inspect->baseline_ms, fingerprint->measured_ms,
        fingerprint->baseline_ms, fingerprint->measured_ms / fingerprint->baseline_ms);
  }
  return status;
}
