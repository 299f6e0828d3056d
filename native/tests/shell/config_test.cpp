/*
 * Checks the shell's built-in configuration: the main window's size and flags, the page's content
 * security policy, the updater settings and which window labels have a permission set. It also
 * checks that the permission set names exactly the services the shell registers, that the reader
 * reports a missing field, and that every page file under src is embedded brotli-compressed and
 * decodes to its source bytes.
 */
#include "shell/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/embedded.h"
#include "shell/shell_app.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

TEST(ShellConfig, BuiltInConfigurationHoldsTheWindowAndPolicy) {
  // On failure config.error() carries the reason, which the assertion prints.
  auto config = build_shell_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Quillmarch Studio");
  EXPECT_EQ(config->version, "0.3.0");
  EXPECT_EQ(config->identifier, "com.quillmarch.studio");
  ASSERT_EQ(config->windows.size(), 1u);
  const WindowConfig& main = config->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quillmarch Studio");
  EXPECT_EQ(std::vector<uint64_t>({main.width, main.height, main.min_width, main.min_height}),
            std::vector<uint64_t>({1360, 880, 1120, 760}));
  EXPECT_TRUE(main.center && main.resizable && main.maximizable && main.minimizable &&
              main.closable && main.decorations && main.visible && main.focus && main.drag_drop);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top ||
               main.always_on_bottom || main.skip_taskbar);
  // The page fetches nothing (the native side makes every network call), runs no inline script
  // and has no frames, so none of these is allowed to markup that finds its way into it.
  EXPECT_EQ(config->csp,
            "default-src 'self'; connect-src 'none'; img-src 'self' asset:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; frame-src 'none'; "
            "child-src 'none'");
  EXPECT_EQ(config->updater.endpoints,
            std::vector<std::string>{
                "https://updates.quillmarch.com/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_EQ(config->updater.windows_install_mode, "passive");
  // Only the main label has a permission set; any other label finds none.
  ASSERT_NE(find_permissions(*config, "main"), nullptr);
  EXPECT_EQ(find_permissions(*config, "other"), nullptr);
}

// The permission set and the services the shell registers are one table: every registered
// service is permitted to the page and nothing is permitted that does not exist.
TEST(ShellConfig, PermissionSetListsExactlyTheRegisteredServices) {
  auto config = build_shell_config();
  ASSERT_TRUE(config) << config.error();
  // A multiset, so a service registered or listed twice makes the comparison fail.
  std::multiset<std::string> registered;
  for (auto group : {dialog_services(), file_services(), updater_services(), vault_services(),
                     core_services(), window_services()}) {
    for (const auto& service : group) registered.emplace(service.name);
  }
  const auto& listed = find_permissions(*config, "main")->services;
  EXPECT_EQ(registered, std::multiset<std::string>(listed.begin(), listed.end()));
}

TEST(ShellConfig, ReaderReportsBadConfiguration) {
  // Only product_name is given, and the error names version alone. The second call shows that a
  // window entry with only a label is refused for its missing url.
  EXPECT_EQ(error_of(read_shell_config(R"({"product_name":"x"})")), "missing field `version`");
  EXPECT_EQ(
      error_of(read_shell_config(
          R"({"product_name":"x","version":"1","identifier":"i","windows":[{"label":"main"}]})")),
      "missing field `url`");
}

TEST(EmbeddedFiles, PageFilesDecodeToTheirSources) {
  // Three parent_path steps climb from the fixtures directory to the root that holds src.
  const fs::path source_root = fs::path(QMX_FIXTURES_DIR).parent_path().parent_path().parent_path();
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source_root / "src")) {
    if (!entry.is_regular_file()) continue;
    // Keys are paths relative to src with a leading slash, so src/index.html is looked up as
    // /index.html.
    const std::string key = "/" + entry.path().lexically_relative(source_root / "src").string();
    SCOPED_TRACE(key);
    const EmbeddedFile* file = find_embedded(page_files(), key);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->encoding, EmbeddedEncoding::brotli);
    EXPECT_EQ(*decode_embedded(*file), test::read_file(entry.path().string()));
    ++count;
  }
  // Matching the count proves nothing is embedded that src lacks.
  EXPECT_EQ(page_files().size(), count);
  ASSERT_NE(find_embedded(page_files(), "/index.html"), nullptr);
  EXPECT_EQ(find_embedded(page_files(), "/missing.js"), nullptr);
  EXPECT_EQ(error_of(read_embedded(page_files(), "/missing.js")), "No page file /missing.js");

  EmbeddedFile damaged = *find_embedded(page_files(), "/index.html");
  // Half of the compressed bytes cannot be decompressed, and the error names the file's key.
  damaged.bytes = damaged.bytes.substr(0, damaged.bytes.size() / 2);
  EXPECT_EQ(error_of(decode_embedded(damaged)), "Could not decompress /index.html");
}

}  // namespace
}  // namespace qmx
