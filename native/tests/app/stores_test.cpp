/*
 * Tests the stores for settings, glossary, translation memory and the secret marker against a
 * fresh temporary data folder for each test. A load that finds no file answers defaults and
 * creates nothing. Saves write exact bytes, and settings are written as eleven keys in a pretty
 * form. A malformed settings file gives the reader's message and is left untouched. A file
 * standing where the data folder should be makes saves report the system message. The fixture's
 * write and read helpers reach files by name inside the same folder that context() points the
 * stores at.
 */
#include "app/stores.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// The exact bytes save_settings writes for AppSettings{}: two-space indent, keys in declaration
// order, no final newline, and the cost with its fraction. It is also the base text that edited()
// changes for the parameterized cases.
constexpr std::string_view k_default_settings_file = R"({
  "model": "gpt-5.4-mini",
  "provider": "auto",
  "source_language": "Auto detect",
  "output_root": "",
  "theme": "dark",
  "default_preset": "Corporate Professional",
  "default_industry": "General business",
  "custom_prompt": "",
  "safe_corporate_mode": true,
  "max_estimated_cost_usd": 25.0,
  "adaptive_layout": true
})";

class Stores : public ::testing::Test {
 protected:
  // Creates the data folder first, because loads never create it, so a test that seeds a file has
  // to.
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(m_data.folder());
    test::write_file(m_data.file(name), bytes);
  }
  std::string read(const std::string& name) { return test::read_file(m_data.file(name)); }
  // The context whose data-folder resolver points into the temporary folder; every store call
  // below goes through it.
  const AppContext& context() { return m_data.context; }

  test::TempDataFolder m_data;
};

TEST_F(Stores, LoadsGiveDefaultsAndCreateNothing) {
  EXPECT_EQ(load_settings(context()).value(), AppSettings{});
  EXPECT_EQ(
      load_glossary(context()).value(),
      "Quillmarch=Quillmarch\nVarno=Varno\nTarn 8=Tarn 8\nKTWD=KTWD\nSafety Week=Safety Week");
  EXPECT_EQ(load_memory(context()).value(), "");
  // Three stores were read above, yet the folder must still be absent: loads are read-only even
  // when they fall back to defaults.
  EXPECT_FALSE(fs::exists(m_data.folder()));
  // The answer of load_settings is the same record in the compact form.
  EXPECT_EQ(
      to_compact_json(app_settings_to_json(AppSettings{})),
      R"({"model":"gpt-5.4-mini","provider":"auto","source_language":"Auto detect",)"
      R"("output_root":"","theme":"dark","default_preset":"Corporate Professional",)"
      R"("default_industry":"General business","custom_prompt":"","safe_corporate_mode":true,)"
      R"("max_estimated_cost_usd":25.0,"adaptive_layout":true})");
}

TEST_F(Stores, SaveWritesTheElevenKeysPretty) {
  ASSERT_TRUE(save_settings(context(), AppSettings{}));
  EXPECT_EQ(read("settings.json"), k_default_settings_file);

  // A whole-number cost is written with its fraction and read back as the same number; a file
  // with a key of its own loses it on the next save.
  write("settings.json",
        R"({"model":"m","output_root":"/out","theme":"light","default_preset":"p",)"
        R"("safe_corporate_mode":false,"max_estimated_cost_usd":25,"extra":{"kept":false}})");
  // Loading this file fills provider, source_language and the other absent keys with their
  // defaults, and the unknown "extra" key is dropped.
  auto loaded = load_settings(context());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->max_estimated_cost_usd, 25.0);
  ASSERT_TRUE(save_settings(context(), *loaded));
  // adaptive_layout comes out false here because the written file had no such key, unlike the
  // missing-file case where it is true.
  EXPECT_EQ(read("settings.json"), R"({
  "model": "m",
  "provider": "auto",
  "source_language": "Auto detect",
  "output_root": "/out",
  "theme": "light",
  "default_preset": "p",
  "default_industry": "General business",
  "custom_prompt": "",
  "safe_corporate_mode": false,
  "max_estimated_cost_usd": 25.0,
  "adaptive_layout": false
})");
}

// One settings-file case: its name for the test title, the file text, and the expected load error.
struct SettingsCase {
  std::string name;
  std::string text;
  std::string error;  // empty: loads
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The defaults' file with one change made by `edit` (a key removed, a value replaced, text
// appended).
std::string edited(std::string_view from, std::string_view to) {
  // Replaces only the first occurrence of `from`, so each change must target text that appears
  // once. If `from` is absent, find gives npos and replace throws std::out_of_range.
  std::string text(k_default_settings_file);
  text.replace(text.find(from), from.size(), to);
  return text;
}

class SettingsFile : public Stores, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFile, LoadsOrGivesTheReaderMessage) {
  write("settings.json", GetParam().text);
  const auto loaded = load_settings(context());
  if (GetParam().error.empty()) {
    EXPECT_TRUE(loaded) << loaded.error();
  } else {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(error_of(loaded), GetParam().error);
  }
  // Checked for both successful and failed loads, since neither may rewrite or normalize the file.
  EXPECT_EQ(read("settings.json"), GetParam().text) << "a load never rewrites the file";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SettingsFile,
    ::testing::Values(
        SettingsCase{"TrailingBlankLines", std::string(k_default_settings_file) + "\n\r\n\t \n",
                     ""},
        SettingsCase{"WithoutProvider", edited("\"provider\": \"auto\",\n", ""), ""},
        SettingsCase{"WithoutModel", edited("\"model\": \"gpt-5.4-mini\",\n", ""),
                     "missing field `model` at line 12 column 1"},
        SettingsCase{"WithoutCost", edited("\"max_estimated_cost_usd\": 25.0,\n", ""),
                     "missing field `max_estimated_cost_usd` at line 12 column 1"},
        SettingsCase{"RepeatedKey",
                     edited("\"theme\": \"dark\",", "\"theme\": \"dark\", \"theme\": \"x\","),
                     "duplicate field `theme` at line 13 column 1"},
        SettingsCase{"TextAsNumber", edited("\"theme\": \"dark\"", "\"theme\": 5"),
                     "invalid type: integer `5`, expected a string at line 13 column 1"},
        SettingsCase{"FlagAsText",
                     edited("\"safe_corporate_mode\": true", "\"safe_corporate_mode\": \"yes\""),
                     "invalid type: string \"yes\", expected a boolean at line 13 column 1"},
        SettingsCase{"CostAsText", edited("25.0", "\"25\""),
                     "invalid type: string \"25\", expected f64 at line 13 column 1"},
        SettingsCase{"NotAnObject", "[]",
                     "invalid type: sequence, expected struct AppSettings at line 1 column 2"},
        SettingsCase{"TrailingCharacters", std::string(k_default_settings_file) + "\nx",
                     "syntax error while parsing value - invalid literal; last read: "
                     "'\"adaptive_layout\": true<U+000A>}<U+000A>x'; expected end of input at "
                     "line 14 column 1"},
        SettingsCase{"Empty", "",
                     "syntax error while parsing value - unexpected end of input; expected '[', "
                     "'{', or a literal at line 1 column 1"}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) { return param.param.name; });

// With no file at all the default record applies, so adaptive_layout is true.
TEST_F(Stores, AdaptiveLayoutDefaultsDifferBetweenNoFileAndNoKey) {
  EXPECT_TRUE(load_settings(context())->adaptive_layout);
  // Removes the preceding comma together with the key, so the object stays valid JSON and only the
  // key is missing.
  write("settings.json", edited(",\n  \"adaptive_layout\": true", ""));
  const auto loaded = load_settings(context());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->adaptive_layout);
}

TEST_F(Stores, AFailedLoadIsNotReplacedByDefaults) {
  // A byte-order mark is rejected as a syntax error rather than skipped.
  write("settings.json", "\xEF\xBB\xBF{}");
  EXPECT_EQ(error_of(load_settings(context())),
            "syntax error while parsing value - unexpected byte-order mark; expected '[', '{', "
            "or a literal at line 1 column 1");
  // A byte that is not valid UTF-8 inside a string fails before JSON parsing; neither failure
  // falls back to defaults.
  write("settings.json", "{\"model\": \"\xff\"}");
  EXPECT_EQ(error_of(load_settings(context())), "stream did not contain valid UTF-8");
}

TEST_F(Stores, TextsAreStoredExactly) {
  ASSERT_TRUE(save_glossary(context(), ""));
  EXPECT_EQ(read("glossary.txt"), "");
  // A saved empty glossary is not confused with a missing file, which would give the default
  // glossary seen in the first test.
  EXPECT_EQ(load_glossary(context()).value(), "") << "a saved empty glossary stays empty";

  // Mixed CRLF and lone CR line ends must survive save and load byte for byte.
  const std::string memory = "Hello=Hallo\r\n# note\rKTWD -> KTWD";
  ASSERT_TRUE(save_memory(context(), memory));
  EXPECT_EQ(read("translation-memory.txt"), memory);
  EXPECT_EQ(load_memory(context()).value(), memory);

  // Saved twice to show the second save replaces the file rather than appending, so the file holds
  // exactly one marker.
  ASSERT_TRUE(save_secret_marker(context()));
  ASSERT_TRUE(save_secret_marker(context()));
  EXPECT_EQ(read("secure-storage.txt"), k_secret_marker);
  EXPECT_EQ(k_secret_marker.find('\n'), std::string_view::npos);
}

TEST_F(Stores, SavesReportTheSystemMessage) {
  // A folder standing where the data folder should be cannot hold files.
  fs::create_directories(m_data.home());
  // A plain file at the path the data folder would take makes creating the folder fail with
  // ENOTDIR. Both stores then report that system message unchanged.
  test::write_file((m_data.home() / "com.quillmarch.studio").string(), "a file");
  EXPECT_EQ(error_of(save_settings(context(), AppSettings{})), "Not a directory");
  EXPECT_EQ(error_of(save_glossary(context(), "x")), "Not a directory");
}

}  // namespace
}  // namespace qmx
