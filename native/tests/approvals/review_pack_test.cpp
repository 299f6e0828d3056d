/*
 * Tests the review-pack summary text and the export that writes it. review_pack_summary reads five
 * keys from a parsed completion report, falling back to "unknown" or 0 when a key is missing or of
 * another type. export_review_pack reads completion-report.json from the data folder and writes
 * the summary plus a fixed PDF note into a per-second folder under review-packs, returning the
 * summary's path.
 */
#include "approvals/review_pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// The expected text: five labelled lines, then a fixed paragraph that names the note file.
std::string summary(std::string_view date, int files, int unchanged, int regenerated,
                    int warnings) {
  return "Quillmarch review pack\nExport date: " + std::string(date) +
         "\nFiles generated: " + std::to_string(files) +
         "\nUnchanged reused: " + std::to_string(unchanged) +
         "\nRegenerated: " + std::to_string(regenerated) +
         "\nQA warnings: " + std::to_string(warnings) +
         "\n\nPDF comparison export is scaffolded. See side-by-side-pdf-rendering-todo.md for the "
         "renderer steps required before enabling final PDF generation.\n";
}

struct SummaryCase {
  std::string name;
  std::string report;
  std::string summary;
};

// Makes failure output show the case's name instead of its raw bytes.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, ReadsFiveKeysOfTheReport) {
  EXPECT_EQ(review_pack_summary(parse_json(GetParam().report).value()), GetParam().summary);
}

// The cases pin down the fallbacks. The date string is kept verbatim, fraction and offset
// included. Warnings count the elements of any kind in the array, so [{}, {}, 3] gives 3. A report
// that is not an object gives every default. Counts must be non-negative integers: 3.0, -1 and "4"
// all read as 0, and a non-string date reads as "unknown". 18446744073709551615, the largest
// unsigned 64-bit value, is printed in full.
INSTANTIATE_TEST_SUITE_P(
    ReviewPack, Summary,
    ::testing::Values(
        SummaryCase{"FullReport",
                    R"({"completed_at": "2026-03-04T05:06:07.5+01:00", "files_generated": 6,
                        "unchanged_items": 2, "regenerated_items": 4,
                        "warnings": [{}, {}, 3]})",
                    summary("2026-03-04T05:06:07.5+01:00", 6, 2, 4, 3)},
        SummaryCase{"NotAnObject", R"([{"files_generated": 6}])", summary("unknown", 0, 0, 0, 0)},
        SummaryCase{"Text", R"("completed_at")", summary("unknown", 0, 0, 0, 0)},
        SummaryCase{"CountsOfOtherTypes",
                    R"({"completed_at": 5, "files_generated": 3.0, "unchanged_items": -1,
                        "regenerated_items": "4", "warnings": {"a": 1}})",
                    summary("unknown", 0, 0, 0, 0)},
        SummaryCase{"LargestCountAndNoWarnings",
                    R"({"files_generated": 18446744073709551615, "warnings": []})",
                    "Quillmarch review pack\nExport date: unknown\nFiles generated: "
                    "18446744073709551615\nUnchanged reused: 0\nRegenerated: 0\nQA warnings: 0\n"
                    "\nPDF comparison export is scaffolded. See side-by-side-pdf-rendering-todo.md "
                    "for the renderer steps required before enabling final PDF generation.\n"}),
    [](const ::testing::TestParamInfo<SummaryCase>& param) { return param.param.name; });

class ReviewPacks : public ::testing::Test {
 protected:
  // Creates the data folder first, since the report file is written into it.
  void report(const std::string& text) {
    fs::create_directories(m_data.folder());
    test::write_file(m_data.file("completion-report.json"), text);
  }

  test::TempDataFolder m_data;
};

// With no report, the call fails with this message and creates no data folder. A truncated report
// passes the JSON parser's message through unchanged and makes no review-packs folder.
TEST_F(ReviewPacks, NeedAReadableReport) {
  EXPECT_EQ(error_of(export_review_pack(m_data.context)),
            "Run a batch before exporting a review pack.");
  EXPECT_FALSE(fs::exists(m_data.folder()));

  report("{\"id\": ");
  EXPECT_EQ(error_of(export_review_pack(m_data.context)),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal at line 1 column 8");
  EXPECT_FALSE(fs::exists(m_data.folder() / "review-packs"));
}

TEST_F(ReviewPacks, WriteTheSummaryAndTheFixedNote) {
  report(R"({"completed_at": "2026-03-04T05:06:07Z", "files_generated": 2, "warnings": []})");
  const auto before = std::chrono::floor<std::chrono::seconds>(utc_now());
  const auto path = export_review_pack(m_data.context);
  ASSERT_TRUE(path) << path.error();

  const fs::path summary_path(*path);
  EXPECT_EQ(summary_path.filename(), "review-pack-summary.txt");
  const std::string folder = summary_path.parent_path().filename().string();
  // The folder name is "review-pack-" (12 characters) plus 15 more, with a dash at index 20. That
  // gives 8 digits, a dash and 6 digits, the shape of %Y%m%d-%H%M%S.
  ASSERT_EQ(folder.size(), std::string("review-pack-").size() + 15) << folder;
  EXPECT_TRUE(folder.starts_with("review-pack-")) << folder;
  EXPECT_EQ(folder[20], '-') << folder;
  EXPECT_EQ(summary_path.parent_path().parent_path(), m_data.folder() / "review-packs");
  // The folder carries the export's own second of UTC time.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(before);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H", &parts);
  // Only the date and hour are compared, so a minute or second passing between before and the
  // export does not matter.
  EXPECT_TRUE(folder.substr(12).starts_with(stamp)) << folder << " " << stamp;

  EXPECT_EQ(test::read_file(*path), summary("2026-03-04T05:06:07Z", 2, 0, 0, 0));
  const std::string note =
      test::read_file((summary_path.parent_path() / "side-by-side-pdf-rendering-todo.md").string());
  // The note is the fixed 519-byte text k_pdf_rendering_note.
  EXPECT_EQ(note.size(), 519u);
  EXPECT_EQ(note, k_pdf_rendering_note);
  EXPECT_TRUE(note.starts_with("# Side-by-side PDF export TODO\n\n1. Render original PPTX/DOCX"));
  EXPECT_TRUE(note.ends_with("before enabling the PDF button as a final export.\n"));
}

TEST_F(ReviewPacks, TwoExportsInOneSecondShareTheFolder) {
  // Retried when the clock passed into the next second between the two calls.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = std::chrono::floor<std::chrono::seconds>(utc_now());
    report(R"({"files_generated": 1})");
    const auto first = export_review_pack(m_data.context);
    report(R"({"files_generated": 2})");
    const auto second = export_review_pack(m_data.context);
    // If the two exports straddled a second boundary they used different folders, so the attempt
    // is retried.
    if (std::chrono::floor<std::chrono::seconds>(utc_now()) != start) continue;
    ASSERT_TRUE(first && second);
    // Both exports return the same path, and the second summary overwrites the first, leaving only
    // the summary and the note in the folder.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(test::read_file(*second), summary("unknown", 2, 0, 0, 0));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*first).parent_path()),
                            fs::directory_iterator()),
              2);
    return;
  }
  FAIL() << "no two exports fell into one second";
}

}  // namespace
}  // namespace qmx
