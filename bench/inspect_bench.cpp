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

// The file's bytes, read the way fingerprinting reads them.
bool read_whole_file(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return got == 0;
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

// The fastest of several rounds, in milliseconds: rounds repeat until about half a second has
// passed (at least five), so short documents are measured as often as long ones need.
double fastest_ms(const std::function<bool()>& work) {
  double best = 1e300;
  const auto start = Clock::now();
  for (int round = 0; round < 5 || Clock::now() - start < std::chrono::milliseconds(500); ++round) {
    const auto t0 = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (round > 10000) break;
  }
  return best;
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
    baseline_inspect(path, word, unpacked);
    std::string failure;
    const double base_inspect = fastest_ms([&] {
      size_t n = 0;
      return baseline_inspect(path, word, n);
    });
    const double inspect = fastest_ms([&] {
      auto profile = qmx::inspect_document(path);
      if (!profile) failure = profile.error();
      return profile.has_value();
    });
    const double base_fingerprint = fastest_ms([&] {
      size_t n = 0;
      return baseline_fingerprint(path, word, n);
    });
    const double fingerprint = fastest_ms([&] {
      auto result = qmx::fingerprint_document(path);
      if (!result) failure = result.error();
      return result.has_value();
    });
    if (!failure.empty() || base_inspect < 0 || base_fingerprint < 0) {
      std::printf("%s: %s\n", path.c_str(), failure.empty() ? "unreadable" : failure.c_str());
      status = 1;
      continue;
    }
    std::printf(
        "%s (%.1f MB, %.1f MB unpacked): inspect %.3f ms / baseline %.3f ms = %.2f; "
        "fingerprint %.3f ms / baseline %.3f ms = %.2f\n",
        fs::path(path).filename().string().c_str(),
        static_cast<double>(fs::file_size(path)) / 1048576.0,
        static_cast<double>(unpacked) / 1048576.0, inspect, base_inspect, inspect / base_inspect,
        fingerprint, base_fingerprint, fingerprint / base_fingerprint);
  }
  return status;
}
