/*
 * Tests the JSON file form of the incremental cache: writing it in a fixed pretty-printed layout,
 * reading it back with its error messages, loading and saving it in the data folder, and the keys
 * used for documents and translations. sample_cache builds one document fingerprint and one
 * approved translation. Their written form is spelled out in k_fingerprint and in the FileForm
 * expectation. cache_text wraps two map texts into the top-level object, so each error case can
 * change one part at a time.
 */
#include "incremental/cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Expected written form of the fingerprint in sample_cache, indented as it sits inside the
// documents map. It has no excerpt field, so the block's "ABC" excerpt is never written.
constexpr std::string_view k_fingerprint = R"({
      "path": "deck.pptx",
      "document_hash": "00000000000000aa",
      "blocks": [
        {
          "id": "ppt/slides/slide1.xml",
          "label": "Slide 1",
          "kind": "slide",
          "text_fingerprint": "00000000000000bb",
          "text_length": 3
        }
      ],
      "captured_at": "2026-01-02T03:04:05.500Z"
    })";

std::string cache_text(std::string_view documents, std::string_view translations) {
  return "{\n  \"documents\": " + std::string(documents) +
         ",\n  \"approved_translations\": " + std::string(translations) + "\n}";
}

IncrementalCache sample_cache() {
  ContentBlock block{"ppt/slides/slide1.xml", "Slide 1", "slide", "00000000000000bb", 3, "ABC"};
  // The millisecond count must print as the captured_at of k_fingerprint, with .500 kept. The
  // approval time below has one extra nanosecond, so its written form needs all nine fraction
  // digits.
  DocumentFingerprint fingerprint{"deck.pptx",
                                  "00000000000000aa",
                                  {block},
                                  UtcTime{std::chrono::milliseconds{1'767'323'045'500}}};
  ApprovedTranslation entry{"ppt/slides/slide1.xml", "00000000000000bb", "German",
                            "0123456789abcdef",
                            UtcTime{std::chrono::nanoseconds{1'767'323'045'000'000'001}}};
  IncrementalCache cache;
  cache.documents["/docs/deck.pptx"] = fingerprint;
  cache.approved_translations["/docs/deck.pptx::German::ppt/slides/slide1.xml"] = entry;
  return cache;
}

TEST(IncrementalCache, FileForm) {
  // An empty cache still writes both maps, each as {}.
  EXPECT_EQ(serialize_incremental_cache({}), cache_text("{}", "{}"));
  const std::string expected =
      cache_text("{\n    \"/docs/deck.pptx\": " + std::string(k_fingerprint) + "\n  }",
                 R"({
    "/docs/deck.pptx::German::ppt/slides/slide1.xml": {
      "block_id": "ppt/slides/slide1.xml",
      "source_fingerprint": "00000000000000bb",
      "language": "German",
      "translation_fingerprint": "0123456789abcdef",
      "approved_at": "2026-01-02T03:04:05.000000001Z"
    }
  })");
  EXPECT_EQ(serialize_incremental_cache(sample_cache()), expected);
  // The file is written member by member; its bytes are those of the whole tree written at once,
  // escapes and invalid UTF-8 in keys and texts included.
  IncrementalCache odd = sample_cache();
  // This key holds a quote, a backslash, a newline and a lone \xC3 lead byte. The default entry
  // adds empty strings.
  odd.approved_translations.emplace("q\"u\\o\nte\xC3::French::b", ApprovedTranslation{});
  ApprovedTranslation odd_entry;
  odd_entry.block_id = "tab\there";
  // The literal is split after \xA7 because a C++ hex escape swallows every following hex digit,
  // so \xA7a would be one escape. The tail adds a quote, a backslash, a control byte and another
  // cut-off sequence.
  odd_entry.language =
      "Fran\xC3\xA7"
      "ais \"\\\x01\xC3";
  odd.approved_translations.emplace(
      "/docs/odd.docx::Fran\xC3\xA7"
      "ais::tab",
      odd_entry);
  EXPECT_EQ(serialize_incremental_cache(odd), to_pretty_json(incremental_cache_to_json(odd)));

  // Read back, the blocks have empty excerpts.
  auto read = parse_incremental_cache(expected);
  ASSERT_TRUE(read) << read.error();
  IncrementalCache without_excerpt = sample_cache();
  without_excerpt.documents.begin()->second.blocks[0].text_excerpt.clear();
  EXPECT_EQ(*read, without_excerpt);
}

TEST(IncrementalCache, RepeatedMapKeyKeepsTheLastValue) {
  const std::string text = cache_text(
      R"({"a.pptx": )" + std::string(k_fingerprint) +
          R"(, "a.pptx": {"path": "second", "document_hash": "2", "blocks": [], "captured_at": "2026-01-02T03:04:05+02:00"}})",
      R"({"k": {"block_id": "1", "source_fingerprint": "s", "language": "l", "translation_fingerprint": "t", "approved_at": "2026-01-01T00:00:00Z"},
          "k": {"block_id": "2", "source_fingerprint": "s", "language": "l", "translation_fingerprint": "t", "approved_at": "2026-01-01T00:00:00Z"}})");
  auto cache = parse_incremental_cache(text);
  ASSERT_TRUE(cache) << cache.error();
  ASSERT_EQ(cache->documents.size(), 1u);
  // A repeated map key replaces the earlier value, while repeated struct fields are rejected by
  // the error cases below.
  EXPECT_EQ(cache->documents.at("a.pptx").path, "second");
  // The +02:00 offset is turned into UTC: 03:04:05 at +02:00 is 01:04:05Z.
  EXPECT_EQ(format_rfc3339(cache->documents.at("a.pptx").captured_at), "2026-01-02T01:04:05Z");
  ASSERT_EQ(cache->approved_translations.size(), 1u);
  EXPECT_EQ(cache->approved_translations.at("k").block_id, "2");
}

struct CacheErrorCase {
  std::string name;
  std::string text;
  std::string error;
};

// Prints only the case name, so gtest output names the failing case and nothing more.
void PrintTo(const CacheErrorCase& c, std::ostream* os) { *os << c.name; }

class CacheErrors : public ::testing::TestWithParam<CacheErrorCase> {};

TEST_P(CacheErrors, GiveTheReaderMessage) {
  const auto cache = parse_incremental_cache(GetParam().text);
  ASSERT_FALSE(cache);
  EXPECT_EQ(error_of(cache), GetParam().error);
}

// An entry without approved_at, used to show that the time field is required.
const std::string k_entry_without_time =
    R"({"k": {"block_id": "1", "source_fingerprint": "s", "language": "l", "translation_fingerprint": "t"}})";

// Each expected column is that of the text's last character, not of the offending key: 17 for the
// 17-character {"documents": {}}, 63 for the duplicate case, 4 for null.
INSTANTIATE_TEST_SUITE_P(
    IncrementalCache, CacheErrors,
    ::testing::Values(
        CacheErrorCase{"WithoutTranslations", R"({"documents": {}})",
                       "missing field `approved_translations` at line 1 column 17"},
        CacheErrorCase{"WithoutDocuments", R"({"approved_translations": {}})",
                       "missing field `documents` at line 1 column 29"},
        CacheErrorCase{"RepeatedTopLevelKey",
                       R"({"documents": {}, "documents": {}, "approved_translations": {}})",
                       "duplicate field `documents` at line 1 column 63"},
        CacheErrorCase{"RepeatedKeyInsideARecord",
                       cache_text(R"({"a": {"path": "x", "path": "y"}})", "{}"),
                       "duplicate field `path` at line 4 column 1"},
        CacheErrorCase{"EntryWithoutTime", cache_text("{}", k_entry_without_time),
                       "missing field `approved_at` at line 4 column 1"},
        CacheErrorCase{"MapAsList", cache_text("[]", "{}"),
                       "invalid type: sequence, expected a map at line 4 column 1"},
        CacheErrorCase{
            "EntryAsText", cache_text("{}", R"({"k": "v"})"),
            "invalid type: string \"v\", expected struct ApprovedTranslation at line 4 column 1"},
        CacheErrorCase{"NotAnObject", "null",
                       "invalid type: null, expected struct IncrementalCache at line 1 column 4"}),
    [](const ::testing::TestParamInfo<CacheErrorCase>& param) { return param.param.name; });

TEST(IncrementalCache, LoadAndSaveInTheDataFolder) {
  const test::TempDataFolder data;
  EXPECT_EQ(incremental_cache_path(data.context).value(), data.folder() / "incremental-cache.json");
  // With no file, loading gives an empty cache and, as the next check shows, creates no folder.
  EXPECT_EQ(load_incremental_cache(data.context).value(), IncrementalCache{});
  EXPECT_FALSE(fs::exists(data.folder()));

  // Saving writes exactly the text serialize_incremental_cache produces.
  ASSERT_TRUE(save_incremental_cache(data.context, sample_cache()));
  EXPECT_EQ(test::read_file(data.file("incremental-cache.json")),
            serialize_incremental_cache(sample_cache()));
  // A damaged file fails with the parser's message instead of being read as an empty cache.
  test::write_file(data.file("incremental-cache.json"), R"({"documents": {}})");
  EXPECT_EQ(error_of(load_incremental_cache(data.context)),
            "missing field `approved_translations` at line 1 column 17");
}

TEST(IncrementalCache, DocumentKeyIsTheResolvedPath) {
  const test::TempDir dir;
  test::write_file(dir.file("deck.pptx"), "x");
  // The symlink lets the test show that a key follows a link to the real file.
  fs::create_symlink(dir.path() / "deck.pptx", dir.path() / "link.pptx");
  const std::string real = fs::canonical(dir.path() / "deck.pptx").string();
  EXPECT_EQ(document_key(dir.file("deck.pptx")), real);
  EXPECT_EQ(document_key((dir.path() / "." / "link.pptx").string()), real);
  // A path relative to the current directory resolves to the same key.
  const std::string relative = fs::relative(dir.path() / "deck.pptx").string();
  EXPECT_EQ(document_key(relative), real);
  // A path that opens nothing is its own key, byte for byte.
  EXPECT_EQ(document_key("missing/../Deck.PPTX"), "missing/../Deck.PPTX");
  // translation_key joins the document key, the language and the block id with ::, the same form
  // as the keys in sample_cache.
  EXPECT_EQ(translation_key("k", "German", "ppt/slides/slide1.xml"),
            "k::German::ppt/slides/slide1.xml");
}

}  // namespace
}  // namespace qmx
