// Inspection and fingerprinting over the real documents of the shared corpus.

#include <gtest/gtest.h>

#include <filesystem>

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

// Damaged, encrypted and hostile packages must be refused or read without harm; whatever the
// outcome, a failure says why.
TEST_F(CorpusInspection, BadPackagesFailWithAMessage) {
  const auto files = test::corpus_files("bad");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    if (auto profile = inspect_document(path); !profile) {
      EXPECT_FALSE(error_of(profile).empty());
    }
    if (auto fingerprint = fingerprint_document(path); !fingerprint) {
      EXPECT_FALSE(error_of(fingerprint).empty());
    } else {
      EXPECT_FALSE(fingerprint->blocks.empty());
    }
  }
}

}  // namespace
}  // namespace qmx
