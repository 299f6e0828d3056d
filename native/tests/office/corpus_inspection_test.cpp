// Inspection and fingerprinting over the real documents of the shared corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>

#include "office/content_blocks.h"
#include "office/inspection.h"
#include "support/text.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

std::vector<std::string> documents() {
  std::vector<std::string> files = test::corpus_files("docx");
  for (auto& file : test::corpus_files("pptx")) files.push_back(std::move(file));
  return files;
}

std::string lower_extension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return to_lower(extension);
}

class CorpusInspection : public ::testing::Test {
 protected:
  // The size variables of the machine running the tests must not change the results.
  test::ScopedEnv m_limit{"QMX_MAX_FILE_SIZE_MB", std::nullopt};
  test::ScopedEnv m_pptx_limit{"MAX_PPTX_MB", std::nullopt};
};

TEST_F(CorpusInspection, EveryDocumentIsInspectedAndFingerprintedStably) {
  const auto files = documents();
  ASSERT_FALSE(files.empty()) << "no corpus under " << test::corpus_dir();
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    const std::string extension = lower_extension(path);
    const bool supported = extension == "docx" || extension == "pptx";
    const std::string unsupported = "Unsupported file extension: " + extension;

    auto profile = inspect_document(path);
    if (!supported) {
      ASSERT_FALSE(profile);
      EXPECT_EQ(error_of(profile), unsupported);
    } else {
      ASSERT_TRUE(profile) << profile.error();
      EXPECT_EQ(profile->path, path);
      EXPECT_EQ(profile->extension, extension);
      EXPECT_GE(profile->estimated_characters, 1u);
    }

    auto first = fingerprint_document(path);
    if (!supported) {
      ASSERT_FALSE(first);
      EXPECT_EQ(error_of(first), unsupported);
      continue;
    }
    // Fingerprinting reads part text strictly, but every readable document of the corpus is
    // UTF-8 throughout, so none may be refused (the refusal itself is tested with a fixture).
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->blocks.empty());
    EXPECT_EQ(first->path, path);

    auto second = fingerprint_document(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->blocks, first->blocks);
    EXPECT_EQ(second->document_hash, first->document_hash);

    // Through the pretty text, as the incremental cache keeps it.
    auto text = parse_json(to_pretty_json(document_fingerprint_to_json(*first)));
    ASSERT_TRUE(text) << text.error();
    auto back = document_fingerprint_from_json(*text);
    ASSERT_TRUE(back) << back.error();
    DocumentFingerprint expected = *first;
    for (auto& block : expected.blocks) block.text_excerpt.clear();
    EXPECT_EQ(*back, expected);
  }
}

// What inspection and fingerprinting answer for each damaged, encrypted or hostile package of the
// corpus: the message that says why it is refused ("<file>" stands for its path), or "" where it
// is read without harm.
struct BadInspection {
  std::string file;
  std::string inspection;
  std::string fingerprint;
};

const BadInspection kBadInspections[] = {
    {"poi__Divino_Revelado.pptx", "<file> is not a readable Office file: Not a zip archive",
     "Not a zip archive"},
    // Its DOCTYPE is refused when it is translated; reading it for inspection is harmless.
    {"poi__ExternalEntityInText.docx", "", ""},
    {"poi__OPCCompliance_DerivedPartNameFAIL.docx", "", ""},
    {"poi__bug53475-password-is-pass.docx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__clusterfuzz-testcase-minimized-POIFuzzer-5205835528404992.pptx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__clusterfuzz-testcase-minimized-POIXSLFFuzzer-6254434927378432.pptx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-4959857092198400.docx",
     "<file> is not a readable Office file: Zip archive inconsistent", "Zip archive inconsistent"},
    {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-5313273089884160.docx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-5569740188549120.docx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-6442791109263360.docx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    // The entry with the wrong checksum (the theme) is not one that inspection reads.
    {"poi__clusterfuzz-testcase-minimized-POIXWPFFuzzer-6733884933668864.docx", "", ""},
    {"poi__cpansearch.perl.org_src_tobyink_acme-rundoc-0.001_word-lib_hello_world.docm",
     "Unsupported file extension: docm", "Unsupported file extension: docm"},
    {"poi__crash-517626e815e0afa9decd0ebb6d1dee63fb9907dd.docx",
     "<file> is not a readable Office file: Not a zip archive", "Not a zip archive"},
    {"poi__protected_agile.docx", "<file> is not a readable Office file: Not a zip archive",
     "Not a zip archive"},
    {"poi__stress025.docx", "", ""},
    {"poi__truncated62886.docx", "<file> is not a readable Office file: Not a zip archive",
     "Not a zip archive"},
};

// The message with the package's path put as "<file>".
std::string without_path(std::string message, const std::string& path) {
  for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at)) {
    message.replace(at, path.size(), "<file>");
  }
  return message;
}

TEST_F(CorpusInspection, BadPackagesFailWithAMessage) {
  const auto files = test::corpus_files("bad");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    const std::string name = std::filesystem::path(path).filename().string();
    const auto* c = std::find_if(std::begin(kBadInspections), std::end(kBadInspections),
                                 [&](const BadInspection& bad) { return bad.file == name; });
    if (c == std::end(kBadInspections)) {
      ADD_FAILURE() << "no case lists " << name;
      continue;
    }
    EXPECT_EQ(without_path(test::error_or_empty(inspect_document(path)), path), c->inspection);
    const auto fingerprint = fingerprint_document(path);
    EXPECT_EQ(without_path(test::error_or_empty(fingerprint), path), c->fingerprint);
    if (fingerprint) {
      EXPECT_FALSE(fingerprint->blocks.empty());
    }
  }
}

}  // namespace
}  // namespace qmx
