#pragma once

// The documents the benchmarks measure when none is named on the command line.

#include <cstddef>
#include <string>
#include <vector>

namespace qmx::bench {

// The `count` largest .docx and .pptx files of the corpus's docx and pptx folders, largest first.
std::vector<std::string> largest_corpus_documents(size_t count);

// A new folder under the system's temporary folder for a benchmark's outputs; empty when it
// could not be made.
std::string make_temporary_folder(const std::string& prefix);

}  // namespace qmx::bench
