/*
 * authorize_call is tested by the caller's origin and, for shell services, by the permission set's
 * service list. check_read and check_write are tested against a FileScope that make_file_scope
 * builds from the permission set and application id, widened afterwards by allow_picked. The
 * fixture lays out a data folder with links leading in and out and a sibling folder whose name
 * only starts alike. A table then states which paths may be read and which written. Separate tests
 * show that both checks refuse relative and ".." paths before looking at the scope, and how folder
 * names map to environment variables with HOME fallbacks.
 */
#include "shell/permissions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include "shell/refusal_texts.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;
using test::k_read_refused;
using test::k_write_refused;

namespace fs = std::filesystem;

// The second list holds the shell services the page may call, the third the application folders it
// may read; here only "data".
PermissionSet main_permissions() {
  return PermissionSet{"main", {"app.version", "fs.read_text_file"}, {"data"}};
}

struct AuthorizeCase {
  std::string name;
  std::string origin;
  std::string call;
  CallTarget target;
  bool allowed;
};
void PrintTo(const AuthorizeCase& c, std::ostream* os) { *os << c.name; }

class AuthorizeCall : public testing::TestWithParam<AuthorizeCase> {};

// Every refusal carries the same text, whether the origin or the service list caused it.
TEST_P(AuthorizeCall, DecidesByOriginAndPermissionSet) {
  const auto& c = GetParam();
  auto result = authorize_call(main_permissions(), c.origin, c.call, c.target);
  if (c.allowed) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), "Command " + c.call + " not allowed by ACL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, AuthorizeCall,
    testing::Values(AuthorizeCase{"CommandFromPage", "qmx://app", "load_settings",
                                  CallTarget::program_command, true},
                    AuthorizeCase{"CommandFromOpaqueFrame", "null", "load_settings",
                                  CallTarget::program_command, false},
                    AuthorizeCase{"CommandFromLookalikeHost", "qmx://app.example", "load_settings",
                                  CallTarget::program_command, false},
                    AuthorizeCase{"CommandFromWeb", "https://example.com", "start_batch",
                                  CallTarget::program_command, false},
                    AuthorizeCase{"CommandWithoutOrigin", "", "load_settings",
                                  CallTarget::program_command, false},
                    AuthorizeCase{"ListedService", "qmx://app", "app.version",
                                  CallTarget::shell_service, true},
                    AuthorizeCase{"UnlistedService", "qmx://app", "fs.write_text_file",
                                  CallTarget::shell_service, false},
                    AuthorizeCase{"ListedServiceFromOtherOrigin", "null", "app.version",
                                  CallTarget::shell_service, false}),
    [](const testing::TestParamInfo<AuthorizeCase>& param) { return param.param.name; });

// A data folder with files, links and picked paths around it:
//   data/com.quillmarch.studio/{a.txt, sub/b.txt, in-link -> a.txt, out-link -> ../../outside/
//   secret.txt, dir-link -> ../../outside}
//   data/com.quillmarch.studio-evil/x.txt (a name that only starts like the folder)
//   outside/{secret.txt, picked.txt, picked-folder/c.txt, save.txt (picked, not yet written)}
class FileScopeTest : public testing::Test {
 protected:
  // Files are written and links made before make_file_scope and the picks, so every path that a
  // check resolves already exists, save.txt excepted.
  void SetUp() override {
    root = temp.path() / "data" / "com.quillmarch.studio";
    outside = temp.path() / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(temp.path() / "data" / "com.quillmarch.studio-evil");
    fs::create_directories(outside / "picked-folder");
    for (const auto& file : {root / "a.txt", root / "sub" / "b.txt", outside / "secret.txt",
                             outside / "picked.txt", outside / "picked-folder" / "c.txt",
                             temp.path() / "data" / "com.quillmarch.studio-evil" / "x.txt"}) {
      test::write_file(file.string(), "x");
    }
    fs::create_symlink(root / "a.txt", root / "in-link");
    fs::create_symlink(outside / "secret.txt", root / "out-link");
    fs::create_directory_symlink(outside, root / "dir-link");

    // data_home lives only until the end of SetUp, so XDG_DATA_HOME matters only to
    // make_file_scope; the scope holds on to the folder it resolved.
    test::ScopedEnv data_home("XDG_DATA_HOME", (temp.path() / "data").string());
    auto made = make_file_scope(main_permissions(), "com.quillmarch.studio");
    ASSERT_TRUE(made) << made.error();
    scope = *made;
    // Three picks: a file and a folder for opening, and save.txt, which does not exist yet, for
    // saving.
    ASSERT_TRUE(allow_picked(scope, (outside / "picked.txt").string(), PickKind::open));
    ASSERT_TRUE(allow_picked(scope, (outside / "picked-folder").string(), PickKind::open));
    ASSERT_TRUE(allow_picked(scope, (outside / "save.txt").string(), PickKind::save));
  }

  test::TempDir temp;
  fs::path root;
  fs::path outside;
  FileScope scope;
};

// The data folder is readable but never writable, including a missing file and spellings with "."
// or doubled slashes. Links are judged by their target. The "-evil" sibling is refused although
// its string starts with the data folder's path. save.txt is writable but not readable, and
// save.txt.tmp is neither.
TEST_F(FileScopeTest, ReadsAndWritesFollowTheScope) {
  struct Case {
    std::string path;
    bool readable;
    bool writable;
  };
  const std::string r = root.string();
  const std::string o = outside.string();
  const Case cases[] = {
      {r, true, false},
      {r + "/a.txt", true, false},
      {r + "/sub/b.txt", true, false},
      {r + "/not-yet.txt", true, false},
      {r + "/./sub//b.txt", true, false},
      {r + "/in-link", true, false},
      {r + "/out-link", false, false},
      {r + "/dir-link/secret.txt", false, false},
      {r + "-evil/x.txt", false, false},
      {temp.path().string() + "/data", false, false},
      {o + "/secret.txt", false, false},
      {o + "/picked.txt", true, false},
      {o + "/picked-folder/c.txt", true, false},
      {o + "/picked-folder", true, false},
      {o + "/save.txt", false, true},
      {o + "/save.txt.tmp", false, false},
      {"/etc/passwd", false, false},
  };
  // Each path is checked both ways, and any refusal must carry the exact text with the path as
  // given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = check_read(scope, c.path);
    if (c.readable) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(error_of(read), fmt::format(k_read_refused, c.path));
    }
    auto write = check_write(scope, c.path);
    if (c.writable) {
      EXPECT_TRUE(write) << write.error();
    } else {
      ASSERT_FALSE(write);
      EXPECT_EQ(error_of(write), fmt::format(k_write_refused, c.path));
    }
  }
}

// sub/../a.txt would resolve to a readable file and x/../save.txt to the picked save path, yet
// both are refused. The ".." check therefore runs before the scope.
TEST_F(FileScopeTest, RefusesRelativePathsAndParentComponentsBeforeLookingAtTheScope) {
  const std::string climbing = root.string() + "/sub/../a.txt";
  EXPECT_EQ(error_of(check_read(scope, climbing)),
            "The path " + climbing + " holds a \"..\" component");
  EXPECT_EQ(error_of(check_write(scope, outside.string() + "/x/../save.txt")),
            "The path " + outside.string() + "/x/../save.txt holds a \"..\" component");
  EXPECT_EQ(error_of(check_read(scope, "a.txt")), "The path a.txt is not absolute");
  // An empty path counts as not absolute, which is why the message holds two spaces.
  EXPECT_EQ(error_of(check_read(scope, "")), "The path  is not absolute");
}

// Only the link's target decides, so an entry picked for saving that is later replaced by a link
// to an unpicked file is refused.
TEST_F(FileScopeTest, PickedPathThatBecomesALinkOutsideIsRefused) {
  // The save dialog picked outside/save.txt; swapping a link in its place moves the write
  // elsewhere, which the resolved comparison catches.
  fs::create_symlink(outside / "secret.txt", outside / "save.txt");
  const std::string picked = outside.string() + "/save.txt";
  EXPECT_EQ(error_of(check_write(scope, picked)), fmt::format(k_write_refused, picked));
}

// XDG_CONFIG_HOME is unset and XDG_CACHE_HOME is relative; both fall back to HOME/.config and
// HOME/.cache. The trees follow the order of the permission list.
TEST(FileScope, NamesItsFoldersFromTheEnvironment) {
  test::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  test::ScopedEnv home("HOME", "/home/tester");
  PermissionSet permissions{"main", {}, {"data", "config", "cache"}};
  auto scope = make_file_scope(permissions, "com.quillmarch.studio");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->read_trees,
            (std::vector<fs::path>{"/srv/data/com.quillmarch.studio",
                                   "/home/tester/.config/com.quillmarch.studio",
                                   "/home/tester/.cache/com.quillmarch.studio"}));
  permissions.read_scope = {"documents"};
  // A folder name outside data, config and cache fails make_file_scope as a whole.
  EXPECT_EQ(error_of(make_file_scope(permissions, "x")), "Unknown application folder `documents`");
}

}  // namespace
}  // namespace qmx
