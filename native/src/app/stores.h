#pragma once

// The page's own material in the data folder: its preferences ("settings.json"), the glossary
// ("glossary.txt"), the translation memory ("translation-memory.txt") and the marker of a
// configured secret storage ("secure-storage.txt"). Loads never create a file; saves replace the
// whole file atomically. Failures are the data-folder helpers' messages, the system's error
// text, or the JSON reader's message.

#include <string>
#include <string_view>

#include "support/app_context.h"
#include "support/json.h"
#include "support/result.h"

namespace qmx {

// The page's preferences. The defaults here are those of a missing "settings.json"; a file that
// lacks a defaulted key takes the reader's default instead (`adaptive_layout` false there).
struct AppSettings {
  std::string model = "gpt-5.4-mini";
  std::string provider = "auto";
  std::string source_language = "Auto detect";
  std::string output_root;
  std::string theme = "dark";
  std::string default_preset = "Corporate Professional";
  std::string default_industry = "General business";
  std::string custom_prompt;
  bool safe_corporate_mode = true;
  double max_estimated_cost_usd = 25.0;
  bool adaptive_layout = true;

  bool operator==(const AppSettings&) const = default;
};

// The glossary while "glossary.txt" does not exist: five protected terms, no final line feed.
extern const std::string_view k_default_glossary;
// The one-line content of "secure-storage.txt".
extern const std::string_view k_secret_marker;

// The eleven keys in field order; `max_estimated_cost_usd` always carries a fraction (25.0).
Json app_settings_to_json(const AppSettings& settings);
// Reads an object (also the `settings` argument of save_settings): unknown keys skipped,
// "missing field `{}`" for the first absent required key in field order, type errors naming
// "struct AppSettings" or the field's type.
Result<AppSettings> app_settings_from_json(const Json& value);

// The defaults when "settings.json" does not exist (nothing is written); else the file read as
// one object, which only blanks may follow. Reader messages carry where reading stopped
// ("missing field `model` at line 12 column 1").
Result<AppSettings> load_settings(const AppContext& context);
// Writes "settings.json" in the pretty form with the eleven keys only.
Status save_settings(const AppContext& context, const AppSettings& settings);

Result<std::string> load_glossary(const AppContext& context);
Status save_glossary(const AppContext& context, std::string_view text);
Result<std::string> load_memory(const AppContext& context);
Status save_memory(const AppContext& context, std::string_view text);
Status save_secret_marker(const AppContext& context);

}  // namespace qmx
