/*
 * Tests the data-folder helpers: xdg_local_data_folder picks an absolute XDG_DATA_HOME, else
 * HOME's .local/share, else fails, and app_data_path joins the context's resolved folder with the
 * application identifier and a file name. read_data_file, write_data_file and lock_data_file go
 * through that path and pass a resolver's error on unchanged. Other tests cover
 * ensure_parent_folder, the private modes of folders and files, and resolved_file_path.
 */
#include "support/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "test_support/temp_data_folder.h"
#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Both a resolver that finds no absolute path and a context with no resolver at all give this
// message.
constexpr std::string_view k_unresolved =
    "Could not resolve the local data folder: neither XDG_DATA_HOME nor HOME is set to an "
    "absolute path";

struct ResolverCase {
  std::string name;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> folder;  // none: the resolver fails
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.name; }

class Resolver : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(Resolver, PrefersAnAbsoluteXdgDataHome) {
  const ResolverCase& c = GetParam();
  const test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
  const test::ScopedEnv home("HOME", c.home);
  const auto folder = xdg_local_data_folder();
  if (c.folder) {
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->string(), *c.folder);
  } else {
    ASSERT_FALSE(folder);
    EXPECT_EQ(error_of(folder), k_unresolved);
  }
}

// An empty or relative XDG_DATA_HOME counts as unset and falls back to HOME; a relative HOME makes
// the resolver fail. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    DataFolder, Resolver,
    ::testing::Values(ResolverCase{"XdgSet", "/data/x", "/home/u", "/data/x"},
                      ResolverCase{"XdgUnset", std::nullopt, "/home/u", "/home/u/.local/share"},
                      ResolverCase{"XdgEmpty", "", "/home/u", "/home/u/.local/share"},
                      ResolverCase{"XdgRelative", "rel/data", "/home/u", "/home/u/.local/share"},
                      ResolverCase{"NeitherSet", std::nullopt, std::nullopt, std::nullopt},
                      ResolverCase{"HomeRelative", std::nullopt, "home", std::nullopt}),
    [](const ::testing::TestParamInfo<ResolverCase>& param) { return param.param.name; });

TEST(DataFolder, PathsJoinTheIdentifierAndPassTheResolverMessageOn) {
  const test::TempDataFolder data;
  const auto path = app_data_path(data.context, "settings.json");
  ASSERT_TRUE(path) << path.error();
  // Building the path does not create the folder.
  EXPECT_EQ(*path, data.home() / "com.quillmarch.studio" / "settings.json");
  EXPECT_FALSE(fs::exists(data.folder()));

  // A context whose resolver fails: read, write and path building all answer its message as it
  // stands.
  const AppContext failing{.local_data_folder = [] { return Result<fs::path>(fail("no folder")); }};
  EXPECT_EQ(error_of(app_data_path(failing, "x")), "no folder");
  EXPECT_EQ(error_of(read_data_file(failing, "x", "d")), "no folder");
  EXPECT_EQ(error_of(write_data_file(failing, "x", "t")), "no folder");
  // A context without any resolver cannot resolve a folder either.
  EXPECT_EQ(error_of(app_data_path(AppContext{}, "x")), k_unresolved);
}

TEST(DataFolder, EnsureParentFolder) {
  const test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c.txt";
  ASSERT_TRUE(ensure_parent_folder(deep));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  // Every folder it made is private, whatever the umask.
  for (const fs::path& made : {dir.path() / "a", dir.path() / "a" / "b"}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::mask, fs::perms::owner_all) << made;
  }
  EXPECT_TRUE(ensure_parent_folder(deep)) << "an existing folder is fine";
  // A bare file name has no parent folder to make, which counts as success.
  EXPECT_TRUE(ensure_parent_folder("bare.txt"));

  // "/" has no parent, which is an error rather than success.
  EXPECT_EQ(error_of(ensure_parent_folder("/")), "Could not resolve parent folder for /");
  test::write_file(dir.file("file"), "x");
  // A path through a regular file fails with the system's "Not a directory".
  EXPECT_EQ(error_of(ensure_parent_folder(dir.path() / "file" / "below" / "x.txt")),
            "Not a directory");
}

TEST(DataFolder, ReadGivesTheDefaultWithoutCreatingAnything) {
  const test::TempDataFolder data;
  // A missing file gives the default and creates no folder.
  EXPECT_EQ(read_data_file(data.context, "glossary.txt", "default").value(), "default");
  EXPECT_FALSE(fs::exists(data.folder()));

  fs::create_directories(data.folder());
  // A byte that is not valid UTF-8 makes the read fail instead of giving text.
  test::write_file(data.file("bad.txt"), "a\xff");
  EXPECT_EQ(error_of(read_data_file(data.context, "bad.txt", "")),
            "stream did not contain valid UTF-8");
  fs::create_directories(data.folder() / "folder.txt");
  EXPECT_EQ(error_of(read_data_file(data.context, "folder.txt", "")), "Is a directory");
}

TEST(DataFolder, WriteCreatesTheFolderAndReplacesTheWholeFile) {
  const test::TempDataFolder data;
  ASSERT_TRUE(write_data_file(data.context, "memory.txt", "first, longer text\r\n"));
  ASSERT_TRUE(write_data_file(data.context, "memory.txt", "second"));
  EXPECT_EQ(test::read_file(data.file("memory.txt")), "second");
  EXPECT_EQ(read_data_file(data.context, "memory.txt", "d").value(), "second");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data.folder()), fs::directory_iterator()), 1);
}

// The data files are the user's alone whatever the umask: the folder 0700, each file 0600, and
// a file of an earlier version that was readable by others is no longer so once rewritten. The
// lock files of the batch and of approvals too: a new one, and an earlier one once taken.
TEST(DataFolder, DataFilesArePrivate) {
  const test::TempDataFolder data;
  // Under umask 022 new files would be readable by others, so the modes checked below must be set
  // by the code itself; the old mask is restored before checking.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_data_file(data.context, "glossary.txt", "a=b"));
  test::write_file(data.file("settings.json"), "{}");
  // A file left readable by others (0644) must come out 0600 once rewritten.
  fs::permissions(data.file("settings.json"), fs::perms(0644));
  ASSERT_TRUE(write_data_file(data.context, "settings.json", "{\"theme\":\"dark\"}"));
  test::write_file(data.file("approvals.lock"), "");
  fs::permissions(data.file("approvals.lock"), fs::perms(0644));
  for (const char* lock : {"batch-state.lock", "approvals.lock"}) {
    // Zero wait and a folder made if absent; both the call and the lock it reports must succeed.
    const auto held =
        lock_data_file(data.context, lock, AbsentFolder::create, std::chrono::milliseconds(0));
    ASSERT_TRUE(held && *held) << lock;
  }
  ::umask(old_mask);
  EXPECT_EQ(fs::status(data.folder()).permissions() & fs::perms::mask, fs::perms(0700));
  for (const char* file : {"glossary.txt", "settings.json", "batch-state.lock", "approvals.lock"}) {
    EXPECT_EQ(fs::status(data.file(file)).permissions() & fs::perms::mask, fs::perms(0600)) << file;
  }
}

TEST(DataFolder, ResolvedFilePath) {
  const test::TempDir dir;
  test::write_file(dir.file("doc.docx"), "x");
  fs::create_symlink(dir.path() / "doc.docx", dir.path() / "link.docx");
  const fs::path real = fs::canonical(dir.path() / "doc.docx");
  // The "." step and the symlink both resolve to the canonical real file; a missing file gives
  // nullopt.
  EXPECT_EQ(resolved_file_path(dir.path() / "." / "link.docx"), real);
  EXPECT_EQ(resolved_file_path(dir.path() / "missing.docx"), std::nullopt);
}

}  // namespace
}  // namespace qmx
