#include "shell/file_service.h"

#include <gtest/gtest.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

class FileServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto resolved = resolve_page_path(temp.path().string());
    ASSERT_TRUE(resolved) << resolved.error();
    folder = *resolved;
    scope.read_trees.push_back(folder);
  }

  test::TempDir temp;
  fs::path folder;
  FileScope scope;
};

TEST_F(FileServiceTest, ReadsTextBytesLinesAndEntries) {
  test::write_file((folder / "b.txt").string(), "one\r\ntwo\n\nthree");
  test::write_file((folder / "a.bin").string(), std::string("\x00\xff", 2));
  fs::create_directory(folder / "sub");
  const std::string b = (folder / "b.txt").string();

  EXPECT_EQ(*page_read_text_file(scope, b), "one\r\ntwo\n\nthree");
  EXPECT_EQ(*page_read_text_lines(scope, b), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(*page_read_file(scope, (folder / "a.bin").string()), std::string("\x00\xff", 2));
  EXPECT_EQ(page_read_text_file(scope, (folder / "a.bin").string()).error(),
            (folder / "a.bin").string() + " is not valid UTF-8 text");
  EXPECT_TRUE(*page_path_exists(scope, b));
  EXPECT_FALSE(*page_path_exists(scope, (folder / "none").string()));
  EXPECT_EQ(to_compact_json(*page_read_dir(scope, folder.string())),
            R"([{"name":"a.bin","is_directory":false,"is_file":true,"is_symlink":false},)"
            R"({"name":"b.txt","is_directory":false,"is_file":true,"is_symlink":false},)"
            R"({"name":"sub","is_directory":true,"is_file":false,"is_symlink":false}])");
  EXPECT_EQ(page_read_file(scope, (folder / "none").string()).error(),
            "Could not read " + (folder / "none").string() + ": No such file or directory");
  EXPECT_EQ(page_read_file(scope, (folder / "sub").string()).error(),
            "Could not read " + (folder / "sub").string() + ": Is a directory");
}

TEST_F(FileServiceTest, WritesTheWholeFileKeepingItsModeAndNoTemporaryFile) {
  const fs::path target = folder / "export.txt";
  test::write_file(target.string(), "old text that is longer");
  fs::permissions(target, fs::perms(0600));
  ASSERT_TRUE(allow_picked(scope, target.string(), PickKind::save));

  ASSERT_TRUE(page_write_text_file(scope, target.string(), "new"));
  EXPECT_EQ(test::read_file(target.string()), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(FileServiceTest, FailedReplacementLeavesNothingBehind) {
  const fs::path target = folder / "missing-folder" / "out.txt";
  EXPECT_EQ(replace_file(target, "x").error(),
            "Could not write " + target.string() + ": No such file or directory");
  // A folder in the target's place: the rename fails and the temporary file goes.
  fs::create_directories(folder / "taken" / "inner");
  EXPECT_EQ(replace_file(folder / "taken", "x").error(),
            "Could not write " + (folder / "taken").string() + ": Is a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qmx
