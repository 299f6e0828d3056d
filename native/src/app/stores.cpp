/*
 * Turns the page's preferences into JSON and back, and loads and saves them together with the
 * glossary, the translation memory and the secret-storage marker in the data folder. Settings are
 * parsed and checked here, while the three text files pass through the shared data-file helpers
 * untouched. Each load falls back to a fixed value when its file is absent: default settings, the
 * default glossary or an empty memory.
 */
#include "app/stores.h"

#include <filesystem>

#include "support/data_folder.h"

namespace qmx {

namespace {

// Names relative to the data folder; the data-folder helpers turn them into full paths.
constexpr std::string_view k_settings_file = "settings.json";
constexpr std::string_view k_glossary_file = "glossary.txt";
constexpr std::string_view k_memory_file = "translation-memory.txt";
constexpr std::string_view k_secret_marker_file = "secure-storage.txt";

}  // namespace

// Each line maps a term to itself, so the term is kept as written.
const std::string_view k_default_glossary =
    "Quillmarch=Quillmarch\nVarno=Varno\nTarn 8=Tarn 8\nKTWD=KTWD\nSafety Week=Safety Week";
const std::string_view k_secret_marker = "Secret storage is configured for Quillmarch Studio.";

Json app_settings_to_json(const AppSettings& settings) {
  Json json = Json::object();
  json["model"] = settings.model;
  json["provider"] = settings.provider;
  json["source_language"] = settings.source_language;
  json["output_root"] = settings.output_root;
  json["theme"] = settings.theme;
  json["default_preset"] = settings.default_preset;
  json["default_industry"] = settings.default_industry;
  json["custom_prompt"] = settings.custom_prompt;
  json["safe_corporate_mode"] = settings.safe_corporate_mode;
  // A double always prints with its fraction (25.0), as the file's readers expect.
  json["max_estimated_cost_usd"] = settings.max_estimated_cost_usd;
  json["adaptive_layout"] = settings.adaptive_layout;
  return json;
}

Result<AppSettings> app_settings_from_json(const Json& value) {
  QMX_TRY(expect_object(value, "struct AppSettings"));
  // An absent key takes the default of a default-made record, as a missing file does.
  const AppSettings defaults;
  AppSettings settings;
  // Keys read without a fallback are required, and reading in field order makes the first absent
  // one the reported error.
  settings.model = QMX_TRY(read_text(value, "model"));
  settings.provider = QMX_TRY(read_text(value, "provider", defaults.provider));
  settings.source_language = QMX_TRY(read_text(value, "source_language", defaults.source_language));
  settings.output_root = QMX_TRY(read_text(value, "output_root"));
  settings.theme = QMX_TRY(read_text(value, "theme"));
  settings.default_preset = QMX_TRY(read_text(value, "default_preset"));
  settings.default_industry =
      QMX_TRY(read_text(value, "default_industry", defaults.default_industry));
  settings.custom_prompt = QMX_TRY(read_text(value, "custom_prompt", defaults.custom_prompt));
  settings.safe_corporate_mode = QMX_TRY(read_bool(value, "safe_corporate_mode"));
  settings.max_estimated_cost_usd = QMX_TRY(read_number(value, "max_estimated_cost_usd"));
  // Unlike a missing file, a file without the key turns adaptive layout off.
  settings.adaptive_layout = QMX_TRY(read_bool(value, "adaptive_layout", false));
  return settings;
}

Result<AppSettings> load_settings(const AppContext& context) {
  const std::filesystem::path path = QMX_TRY(app_data_path(context, k_settings_file));
  // With no file, the defaults are returned and nothing is written.
  if (!has_metadata(path)) return AppSettings{};
  const std::string text = QMX_TRY(read_file_bytes(path));
  // The parser allows only blanks after the object and refuses anything else.
  return read_json_text(text, app_settings_from_json);
}

Status save_settings(const AppContext& context, const AppSettings& settings) {
  // Only the eleven fields are written, so unknown keys in an earlier file, which the reader
  // skips, are lost on save.
  return write_data_file(context, k_settings_file, to_pretty_json(app_settings_to_json(settings)));
}

Result<std::string> load_glossary(const AppContext& context) {
  // The third argument is what a load returns while the file does not exist.
  return read_data_file(context, k_glossary_file, k_default_glossary);
}

Status save_glossary(const AppContext& context, std::string_view text) {
  return write_data_file(context, k_glossary_file, text);
}

Result<std::string> load_memory(const AppContext& context) {
  return read_data_file(context, k_memory_file, "");
}

Status save_memory(const AppContext& context, std::string_view text) {
  return write_data_file(context, k_memory_file, text);
}

Status save_secret_marker(const AppContext& context) {
  // The content is always the same fixed line; only the file's presence matters.
  return write_data_file(context, k_secret_marker_file, k_secret_marker);
}

}  // namespace qmx
