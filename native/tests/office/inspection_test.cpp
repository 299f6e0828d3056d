/*
 * Tests inspect_document and fingerprint_document on small packages written into a temporary
 * directory. The Inspection fixture clears both size variables for each test and builds each
 * package through test::make_package before it is inspected. The cases check the character
 * estimate, the element counters for slide and Word parts, which kind the file's extension
 * chooses, and that damage fails inspection only in translatable parts. They also check the
 * failure messages, running out of memory inside a forked child, and the compact JSON layout of a
 * profile.
 */
#include "office/inspection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "office/content_blocks.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::FixtureEntry;

// A DrawingML run holding text in a:t. The text goes in verbatim, so an entity in it stays encoded
// until inspection decodes it.
std::string run(const std::string& text) { return "<a:r><a:t>" + text + "</a:t></a:r>"; }
// A whole Word paragraph with one space-preserving w:t run, so each call adds exactly the given
// text to the character count.
std::string word_run(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// A shape with a title placeholder; "<p:sp" occurs in it twice (the shape and its properties).
const std::string k_title_shape =
    "<p:sp><p:nvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr/>"
    "<p:txBody><a:p>" +
    run("Title") + "</a:p></p:txBody></p:sp>";

class Inspection : public ::testing::Test {
 protected:
  // The holders are created here and kept in unique_ptr members, so the variables stay unset for
  // the whole test, including packages built before inspection.
  void SetUp() override {
    // The size variables of the machine running the tests must not change the results.
    m_limit = std::make_unique<test::ScopedEnv>("QMX_MAX_FILE_SIZE_MB", std::nullopt);
    m_pptx_limit = std::make_unique<test::ScopedEnv>("MAX_PPTX_MB", std::nullopt);
  }

  std::string package(const std::string& name, const std::vector<FixtureEntry>& entries) {
    const std::string path = m_dir.file(name);
    test::make_package(path, entries);
    return path;
  }

  // The file name's extension, not the package's content, decides the kind (see
  // PresentationNamedDocxIsWord).
  Result<DocumentProfile> inspect(const std::string& name,
                                  const std::vector<FixtureEntry>& entries) {
    return inspect_document(package(name, entries));
  }

  test::TempDir m_dir;
  std::unique_ptr<test::ScopedEnv> m_limit;
  std::unique_ptr<test::ScopedEnv> m_pptx_limit;
};

// The name becomes the test's suffix through the lambda at instantiation, so each name must be
// unique and usable in a test name.
struct CharacterCase {
  const char* name;
  std::string runs;
  uint64_t characters;
};

class InspectionCharacters : public Inspection,
                             public ::testing::WithParamInterface<CharacterCase> {};

// Each run's decoded text is trimmed, and a run left empty adds nothing: "Hello", "   " and
// "World" give 5 + 0 + 5 = 10. When no text counts at all, the estimate is 1, not 0.
TEST_P(InspectionCharacters, CountTrimmedDecodedRunText) {
  auto profile = inspect("deck.pptx", test::minimal_pptx({test::slide_body(GetParam().runs)}));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->estimated_characters, GetParam().characters);
}

// "&amp;" is decoded before counting, so it counts as one character. In TagsThatAreNotRuns, a:tbl
// and a:tab begin like a:t but are not runs, so only "ab" counts, giving 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, InspectionCharacters,
    ::testing::Values(
        CharacterCase{"HelloBlanksWorld", run("Hello") + run("   ") + run("World"), 10},
        CharacterCase{"EntityIsOneCharacter", run("&amp;"), 1},
        CharacterCase{"NumericReferenceAndUnicodeTrim",
                      run("\xC2\xA0 &#233;t\xC3\xA9 \xF0\x9F\x98\x80\xE3\x80\x80"), 5},
        CharacterCase{"NoRunsCountsOne", "<p:sp/>", 1},
        CharacterCase{"BlankRunsCountOne", run("  ") + run("") + "<a:t/>", 1},
        CharacterCase{"TagsThatAreNotRuns", "<a:tbl><a:tab/>" + run("ab") + "</a:tbl>", 2}),
    [](const ::testing::TestParamInfo<CharacterCase>& param) { return param.param.name; });

// Expected titles: three title placeholders plus the ctrTitle of slide4; the master's title is not
// counted. The callouts 3 + 2 + 1 match each slide's four "<p:sp" less the running title count (1,
// then 2, then 3), which is why archive order matters. The fourth slide has no shape and adds
// nothing.
TEST_F(Inspection, PresentationCountersFollowArchiveOrder) {
  // Each slide holds one title and "<p:sp" four times (the tree, the title shape, its
  // properties and one more shape).
  const std::string slide = test::slide_body(k_title_shape + "<p:sp><p:txBody><a:p>" + run("Body") +
                                             "</a:p></p:txBody></p:sp>");
  std::vector<FixtureEntry> entries = test::minimal_pptx({slide, slide, slide});
  // A title slide with no shape adds no callout.
  entries.push_back({"ppt/slides/slide4.xml", "<p:sld><p:ph type=\"ctrTitle\"/></p:sld>"});
  // A notes slide with no run is not counted as speaker notes; only notesSlide2 with "Say" is.
  entries.push_back({"ppt/notesSlides/notesSlide1.xml", "<p:notes><p:sp/></p:notes>"});
  entries.push_back({"ppt/notesSlides/notesSlide2.xml", "<p:notes>" + run("Say") + "</p:notes>"});
  // Only the chart that holds runs counts as a chart; the empty chart2 does not.
  entries.push_back({"ppt/charts/chart1.xml", "<c:chart>" + run("a") + run("b") + "</c:chart>"});
  entries.push_back({"ppt/charts/chart2.xml", "<c:chart/>"});
  entries.push_back({"ppt/diagrams/data1.xml", "<dgm:d>" + run("Step") + "</dgm:d>"});
  // A table with its properties and grid counts three times; a:buNone is a bullet marker too.
  entries.push_back(
      {"ppt/slides/slide5.xml", "<a:tbl><a:tblPr/><a:tblGrid/></a:tbl><a:buNone/><a:buChar/>"});
  // Masters are not translatable: their markers count nothing.
  entries.push_back({"ppt/slideMasters/slideMaster1.xml", k_title_shape + "<a:tbl><a:buChar/>"});

  auto profile = inspect("deck.pptx", entries);
  ASSERT_TRUE(profile) << profile.error();
  ElementSummary expected;
  expected.titles = 4;
  expected.callouts = 3 + 2 + 1;
  expected.speaker_notes = 1;
  expected.charts = 1;
  expected.smart_art = 1;
  expected.tables = 3;
  expected.bullet_points = 2;
  EXPECT_EQ(profile->element_summary, expected);
  EXPECT_EQ(profile->kind, DocumentKind::PowerPoint);
  EXPECT_EQ(profile->base_name, "deck");
  EXPECT_EQ(profile->extension, "pptx");
}

// Tables 4: one w:tbl in the body, one in the header, and w:tbl plus a:tbl in the footer.
// Characters 9 + 4 + 2 come from "Caption 1", "Item" and "Hd"; the slide part and the styles part
// add nothing. The upper-case ".DOCX" comes back as "docx", and only the last dot splits off the
// base name.
TEST_F(Inspection, WordCountersAndCaptions) {
  std::vector<FixtureEntry> entries = test::minimal_docx(
      test::docx_body("<w:tbl><w:tr><w:tc>" + word_run("Caption 1") + "</w:tc></w:tr></w:tbl>" +
                      "<w:p><w:pPr><w:numPr/></w:pPr><w:r><w:t>Item</w:t></w:r></w:p>"));
  entries.push_back({"word/header_caption1.xml", "<w:hdr><w:tbl/>" + word_run("Hd") + "</w:hdr>"});
  entries.push_back({"word/footer1.xml", "<w:ftr><w:tbl/><a:tbl/></w:ftr>"});
  // Slide parts are not read in a Word document, and a styles part is never translatable.
  entries.push_back({"ppt/slides/slide1.xml", test::slide_body(k_title_shape)});
  entries.push_back({"word/styles.xml", "<w:styles><w:tbl/>" + word_run("x") + "</w:styles>"});

  auto profile = inspect("Q3.report.DOCX", entries);
  ASSERT_TRUE(profile) << profile.error();
  ElementSummary expected;
  expected.tables = 4;
  expected.bullet_points = 1;
  expected.captions = 1;
  EXPECT_EQ(profile->element_summary, expected);
  EXPECT_EQ(profile->estimated_characters, 9u + 4 + 2);
  EXPECT_EQ(profile->kind, DocumentKind::Word);
  EXPECT_EQ(profile->base_name, "Q3.report");
  EXPECT_EQ(profile->extension, "docx");
}

// A package with slides but named .docx is read as Word. It has no Word parts, so the estimate
// falls to its minimum of 1 and every counter stays zero.
TEST_F(Inspection, PresentationNamedDocxIsWord) {
  auto profile = inspect("slides.docx", test::minimal_pptx({test::slide_body(k_title_shape)}));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->kind, DocumentKind::Word);
  EXPECT_EQ(profile->estimated_characters, 1u);
  EXPECT_EQ(profile->element_summary, ElementSummary{});
}

// The package's bytes with one byte of a stored entry's content changed, so that only that
// entry fails its checksum.
std::string corrupt_stored(std::string bytes, const std::string& content) {
  const size_t at = bytes.find(content);
  EXPECT_NE(at, std::string::npos);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// The picture is damaged first and inspection still succeeds, counting the 17 characters of
// "UNIQUE-SLIDE-TEXT". Damaging the slide then fails with the checksum message. Both start again
// from the same original bytes.
TEST_F(Inspection, DamageIsSeenOnlyInTranslatableParts) {
  const std::string picture = "PICTURE-BYTES-0123456789";
  const std::string slide_text = test::slide_body(run("UNIQUE-SLIDE-TEXT"));
  std::vector<FixtureEntry> entries = test::minimal_pptx({slide_text});
  entries.push_back({"ppt/media/image1.png", picture, 0});
  // Index 2 is the slide in minimal_pptx's list; the third field of the picture entry on the line
  // above is this same method value.
  entries[2].method = 0;  // the slide, stored so that its bytes can be found
  const std::string path = package("deck.pptx", entries);
  const std::string original = test::read_file(path);

  test::write_file(path, corrupt_stored(original, picture));
  auto profile = inspect_document(path);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->estimated_characters, 17u);

  test::write_file(path, corrupt_stored(original, "UNIQUE-SLIDE-TEXT"));
  auto damaged = inspect_document(path);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(error_of(damaged), "Invalid checksum");
}

TEST_F(Inspection, FailuresCarryTheirMessages) {
  const std::string missing = m_dir.file("missing.docx");
  EXPECT_EQ(error_of(inspect_document(m_dir.file("notes.txt"))), "Unsupported file extension: txt");
  EXPECT_EQ(error_of(inspect_document(missing)),
            "Could not read " + missing + ": No such file or directory");

  const std::string text_file = m_dir.file("plain.docx");
  test::write_file(text_file, "this is not a zip archive");
  EXPECT_EQ(error_of(inspect_document(text_file)),
            text_file + " is not a readable Office file: Not a zip archive");

  // A limit of 0 MB refuses any file that is not empty; the 25-byte text file shows up as "0.0
  // MB".
  const test::ScopedEnv limit("QMX_MAX_FILE_SIZE_MB", "0");
  EXPECT_EQ(error_of(inspect_document(text_file)),
            text_file + " is 0.0 MB. The configured maximum is 0 MB.");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang reports the sanitizer through __has_feature; any
// other compiler is taken to run without it.
constexpr bool k_address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool k_address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool k_address_sanitizer = false;
#endif

// Runs `operation` in a child process whose address space allows only 256 MiB more than it
// uses now, and prints its result there.
template <typename Operation>
void run_short_of_memory(const Operation& operation) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const uint64_t limit =
      pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (uint64_t{256} << 20);
  const rlimit address_space{limit, limit};
  if (setrlimit(RLIMIT_AS, &address_space) != 0) std::_Exit(2);
  const auto result = operation();
  std::fprintf(stderr, "%s\n", result ? "succeeded" : result.error().c_str());
  std::_Exit(0);
}

// An entry that declares 1 GiB, within the cap, on a machine that cannot give that much: the
// operation fails with a message and the process goes on.
TEST_F(Inspection, RunningOutOfMemoryFailsTheDocumentOnly) {
  if (k_address_sanitizer)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit";
  std::vector<test::RawEntry> entries =
      test::stored_entries(test::minimal_docx(test::docx_body(word_run("Hello"))));
  // Entry 2, the Word body, now declares 1 GiB. That is within the per-entry cap, so the reader
  // tries to allocate it and runs into the address-space limit.
  entries[2].size = 1u << 30;
  const std::string path = m_dir.file("large.docx");
  test::write_file(path, test::raw_zip(entries));
  const std::string message = "Not enough memory to read " + path;
  // Exit code 0 shows that the failed allocation came back as an error. The anchored pattern
  // requires that message and nothing else on stderr.
  EXPECT_EXIT(run_short_of_memory([&] { return inspect_document(path); }),
              ::testing::ExitedWithCode(0), "^" + message + "\n$");
  EXPECT_EXIT(run_short_of_memory([&] { return fingerprint_document(path); }),
              ::testing::ExitedWithCode(0), "^" + message + "\n$");
}

TEST(InspectionJson, CompactFormKeepsFieldOrder) {
  DocumentProfile profile;
  profile.path = "C:\\decks\\Q3 \"final\".pptx";
  profile.kind = DocumentKind::PowerPoint;
  profile.base_name = "Q3 \"final\"";
  profile.extension = "pptx";
  profile.estimated_characters = 42;
  // Aggregate order gives titles 1, bullet_points 2, tables 3, charts 4, speaker_notes 5, captions
  // 6, smart_art 7 and callouts 8, the same order as the JSON keys.
  profile.element_summary = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(
      to_compact_json(document_profile_to_json(profile)),
      R"({"path":"C:\\decks\\Q3 \"final\".pptx","kind":"PowerPoint","base_name":"Q3 \"final\"",)"
      R"("extension":"pptx","estimated_characters":42,"element_summary":{"titles":1,)"
      R"("bullet_points":2,"tables":3,"charts":4,"speaker_notes":5,"captions":6,)"
      R"("smart_art":7,"callouts":8}})");
  EXPECT_EQ(document_kind_text(DocumentKind::Word), "Word");
}

}  // namespace
}  // namespace qmx
