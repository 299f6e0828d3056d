#pragma once

// Review packs: a folder "review-packs/review-pack-{%Y%m%d-%H%M%S}" in the data folder holding a
// short summary of the last completion report and a fixed note on the side-by-side PDF export.

#include <string>
#include <string_view>

#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// The fixed content of "side-by-side-pdf-rendering-todo.md" (519 bytes).
extern const std::string_view k_pdf_rendering_note;

// The eight-line summary of a completion report read as a generic value: its export date
// (`completed_at` when a string, else "unknown"), the counts `files_generated`,
// `unchanged_items` and `regenerated_items` (non-negative integers, else 0) and the number of
// `warnings` (an array, else 0). A report that is no object counts as having none of the keys.
std::string review_pack_summary(const Json& report);

// Writes a new pack from "completion-report.json" and answers the summary file's path. Fails
// with "Run a batch before exporting a review pack." when there is no report (nothing created),
// the system's error text, or the JSON reader's message. An export within the same second as an
// earlier one replaces that pack's two files.
Result<std::string> export_review_pack(const AppContext& context);

}  // namespace qmx
