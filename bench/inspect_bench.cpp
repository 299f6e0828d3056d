// Measures inspect_document and fingerprint_document against a baseline that does only the
// unavoidable work of each: opening the package and unpacking the entries that the operation
// reads (for fingerprinting, after reading the whole file into memory as it does).
//
// Usage: inspect_bench [document ...]   (default: the five largest .docx/.pptx of the corpus)
// Prints one line per document with both ratios; the goal is at most 1.3 for each.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "office/content_blocks.h"
#include "office/inspection.h"
#include "office/package.h"
#include "office/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using qmx::Result;
using Clock = std::chrono::steady_clock;

std::vector<std::string> largest_corpus_documents(size_t count) {
  std::vector<std::pair<uintmax_t, std::string>> found;
  for (const char* sub : {"docx", "pptx"}) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(fs::path(QMX_CORPUS_DIR) / sub, ec)) {
      const std::string extension = item.path().extension().string();
      if (item.is_regular_file() && (extension == ".docx" || extension == ".pptx")) {
        found.emplace_back(item.file_size(), item.path().string());
      }
    }
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<std::string> paths;
  for (size_t i = 0; i < found.size() && i < count; ++i) paths.push_back(found[i].second);
  return paths;
}

// Reads the entries that the operations read; returns false on any failure.
bool unpack_translatable(const qmx::ZipReader& reader, bool word, size_t& unpacked) {
  for (uint64_t i = 0; i < reader.entry_count(); ++i) {
    auto entry = reader.entry(i);
    if (!entry) return false;
    if (!qmx::is_translatable_part(word, entry->name)) continue;
    auto content = reader.read(i);
    if (!content) return false;
    unpacked += content->size();
  }
  return true;
}

// The file's bytes, read straight into the string as fingerprinting reads them.
bool read_whole_file(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  ssize_t got = 0;
  while (filled < bytes.size() &&
         (got = ::read(fd, bytes.data() + filled, bytes.size() - filled)) > 0) {
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  return filled == bytes.size();
}

bool baseline_inspect(const std::string& path, bool word, size_t& unpacked) {
  auto reader = qmx::open_package(path);
  return reader && unpack_translatable(*reader, word, unpacked);
}

bool baseline_fingerprint(const std::string& path, bool word, size_t& unpacked) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) return false;
  auto reader = qmx::ZipReader::open_bytes(std::move(bytes));
  return reader && unpack_translatable(*reader, word, unpacked);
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
  if (paths.empty()) paths = largest_corpus_documents(5);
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
    const bool word = kind->kind == qmx::DocumentKind::Word;
    size_t unpacked = 0;
    if (!baseline_inspect(path, word, unpacked)) {
      std::printf("%s: the baseline could not unpack the document\n", path.c_str());
      status = 1;
      continue;
    }
    const size_t unpacked_once = unpacked;
    const auto inspect = race([&] { return baseline_inspect(path, word, unpacked); },
                              [&]() -> Result<bool> {
                                auto profile = qmx::inspect_document(path);
                                if (!profile) return qmx::fail(std::move(profile.error()));
                                return true;
                              });
    const auto fingerprint = race([&] { return baseline_fingerprint(path, word, unpacked); },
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
