#pragma once

// Planning a new batch: one job per document and target language (documents outer, languages
// inner), each with its starting status, its change-plan counts, its approval status and its
// planned output path.

#include <string>

#include "batch_state/batch_state.h"
#include "support/app_context.h"
#include "support/result.h"

namespace qmx {

// Refuses options whose files, output folder or languages (each a part of an output's path) hold
// a NUL character, which the file system would take for the path's end: "The path {} holds a NUL
// character, which no file name may contain" or "The language {} holds a NUL character, which no
// folder name may contain", with each NUL shown as \0.
Status check_option_paths(const BatchOptions& options);

// A job starts "unchanged" only when a real provider is available and the document is unchanged
// since its approval; every other job starts "queued". Nothing is written. Fails with the change
// plans' message, or "No incremental plan was produced for {}".
Result<BatchState> plan_batch(const AppContext& context, const BatchOptions& options);

}  // namespace qmx
