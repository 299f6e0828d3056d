/*
 * Builds a review pack from the last completion report: reads and parses the report, formats an
 * eight-line summary from a few of its fields, and writes that summary and a fixed note into a new
 * timestamped folder under the data folder. review_pack_summary accepts any JSON value and falls
 * back to "unknown" or 0 for keys that are missing or of another type, so only a missing,
 * unreadable or unparsable report stops the export.
 */
#include "approvals/review_pack.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "support/atomic_write.h"
#include "support/data_folder.h"
#include "support/text.h"
#include "support/time.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_no_report = "Run a batch before exporting a review pack.";
constexpr std::string_view k_report_file = "completion-report.json";
constexpr std::string_view k_packs_folder = "review-packs";
constexpr std::string_view k_summary_file = "review-pack-summary.txt";
constexpr std::string_view k_note_file = "side-by-side-pdf-rendering-todo.md";
constexpr std::string_view k_summary_template =
    "Quillmarch review pack\n"
    "Export date: {}\n"
    "Files generated: {}\n"
    "Unchanged reused: {}\n"
    "Regenerated: {}\n"
    "QA warnings: {}\n"
    "\n"
    "PDF comparison export is scaffolded. See side-by-side-pdf-rendering-todo.md for the "
    "renderer steps required before enabling final PDF generation.\n";

// A count of the report: a non-negative JSON integer, else 0.
uint64_t report_count(const Json* value) {
  // A missing key gives 0, as does any value that json_count does not accept.
  if (value == nullptr) return 0;
  return json_count(*value).value_or(0);
}

// "%Y%m%d-%H%M%S" in UTC.
std::string compact_stamp(UtcTime time) {
  using namespace std::chrono;
  // Splits the instant into its day and the time since that day's midnight, both in UTC, and pads
  // each field with zeros, so 13:05:09 gives the "-130509" part.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace

const std::string_view k_pdf_rendering_note =
    "# Side-by-side PDF export TODO\n"
    "\n"
    "1. Render original PPTX/DOCX to page or slide images with platform Office/LibreOffice "
    "automation.\n"
    "2. Render translated PPTX/DOCX to matching images.\n"
    "3. Compose side-by-side PDF pages with original on the left and translated on the right.\n"
    "4. Add warning badges, slide/page numbers, language, file name, export date, and approval "
    "status.\n"
    "5. Attach a QA warning summary and flagged slide/page index.\n"
    "6. Validate output on Windows and macOS before enabling the PDF button as a final export.\n";

std::string review_pack_summary(const Json& report) {
  // find_field answers nullptr for every key of a value that is no object.
  const Json* completed_at = find_field(report, "completed_at");
  const Json* warnings = find_field(report, "warnings");
  const std::string export_date = completed_at != nullptr && completed_at->is_string()
                                      ? completed_at->get<std::string>()
                                      : std::string("unknown");
  // Only an array counts; a warnings object or number gives 0, not its member count.
  const uint64_t warning_count = warnings != nullptr && warnings->is_array() ? warnings->size() : 0;
  return fmt::format(k_summary_template, export_date,
                     report_count(find_field(report, "files_generated")),
                     report_count(find_field(report, "unchanged_items")),
                     report_count(find_field(report, "regenerated_items")), warning_count);
}

Result<std::string> export_review_pack(const AppContext& context) {
  const fs::path folder = QMX_TRY(app_data_folder(context));
  const fs::path report_path = folder / k_report_file;
  // The report is checked before anything is created, so a missing report leaves no empty pack
  // folder behind.
  if (!has_metadata(report_path)) return fail(std::string(k_no_report));
  const std::string text = QMX_TRY(read_file_bytes(report_path));
  auto report = parse_json(text);
  if (!report) return fail(with_text_position(text, report.error()));

  // Clears temporary files left below the packs folder before a new pack is written into it.
  remove_leftover_temporary_files_below(folder / k_packs_folder);
  const fs::path pack =
      folder / k_packs_folder / fmt::format("review-pack-{}", compact_stamp(utc_now()));
  const fs::path summary_path = pack / k_summary_file;
  // Creates the pack folder itself; the summary is written before the note, so if the note fails
  // the summary stays and the call still fails.
  QMX_TRY(ensure_parent_folder(summary_path));
  QMX_TRY(write_file_atomically(summary_path, review_pack_summary(*report), k_data_file_mode));
  QMX_TRY(write_file_atomically(pack / k_note_file, k_pdf_rendering_note, k_data_file_mode));
  // The path is answered as text, and bytes that are not valid UTF-8 are decoded leniently instead
  // of failing the call.
  return decode_utf8_lenient(summary_path.string());
}

}  // namespace qmx
