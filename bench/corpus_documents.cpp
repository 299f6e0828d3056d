/*
 * Finds the corpus's largest Word and PowerPoint files by size, and makes uniquely named temporary
 * folders for benchmark output. A corpus folder that cannot be opened is skipped, so fewer
 * documents come back, and a folder that cannot be made gives an empty name.
 */
#include "corpus_documents.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

namespace qmx::bench {

namespace fs = std::filesystem;

std::vector<std::string> largest_corpus_documents(size_t count) {
  std::vector<std::pair<uintmax_t, std::string>> found;
  for (const char* folder : {"docx", "pptx"}) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(fs::path(QMX_CORPUS_DIR) / folder, ec)) {
      const std::string extension = item.path().extension().string();
      if (item.is_regular_file() && (extension == ".docx" || extension == ".pptx")) {
        found.emplace_back(item.file_size(), item.path().string());
      }
    }
  }
  // std::greater on (size, path) pairs sorts largest first, and files of equal size by path in
  // reverse order.
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<std::string> documents;
  for (size_t i = 0; i < found.size() && i < count; ++i) documents.push_back(found[i].second);
  return documents;
}

std::string make_temporary_folder(const std::string& prefix) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the trailing XXXXXX in place, so pattern then names the folder it made.
  if (ec || ::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace qmx::bench
