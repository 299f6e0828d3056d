/*
 * Tests the functions that read and write files for the page inside a FileScope. Each fixture
 * resolves a temporary folder with resolve_page_path and puts it in the scope's read trees, so
 * reads beneath it pass the scope check; writes also need the path allowed by allow_picked as a
 * save pick. The SwappedAfterCheck tests use set_after_check_hook to turn a checked file or folder
 * into a symbolic link between the check and the use, and expect reads to refuse what the link
 * leads to and writes to replace the link rather than follow it.
 */
#include "shell/file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

class FileServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Test paths are built from the resolved folder, so they have the same form as the tree placed
    // in the scope.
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
  // CRLF, LF and an empty line: the lines come back as one, two, an empty string and three, with
  // no carriage return left.
  test::write_file((folder / "b.txt").string(), "one\r\ntwo\n\nthree");
  // A NUL and an 0xff byte: readable as bytes, refused as UTF-8 text.
  test::write_file((folder / "a.bin").string(), std::string("\x00\xff", 2));
  fs::create_directory(folder / "sub");
  const std::string b = (folder / "b.txt").string();

  EXPECT_EQ(*page_read_text_file(scope, b), "one\r\ntwo\n\nthree");
  EXPECT_EQ(*page_read_text_lines(scope, b), (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(*page_read_file(scope, (folder / "a.bin").string()), std::string("\x00\xff", 2));
  EXPECT_EQ(error_of(page_read_text_file(scope, (folder / "a.bin").string())),
            (folder / "a.bin").string() + " is not valid UTF-8 text");
  EXPECT_TRUE(*page_path_exists(scope, b));
  EXPECT_FALSE(*page_path_exists(scope, (folder / "none").string()));
  // The entries come back in name order even though b.txt was written before a.bin.
  EXPECT_EQ(to_compact_json(*page_read_dir(scope, folder.string())),
            R"([{"name":"a.bin","is_directory":false,"is_file":true,"is_symlink":false},)"
            R"({"name":"b.txt","is_directory":false,"is_file":true,"is_symlink":false},)"
            R"({"name":"sub","is_directory":true,"is_file":false,"is_symlink":false}])");
  EXPECT_EQ(error_of(page_read_file(scope, (folder / "none").string())),
            "Could not read " + (folder / "none").string() + ": No such file or directory");
  // The system's error text follows the path, so a folder read as a file reports Is a directory.
  EXPECT_EQ(error_of(page_read_file(scope, (folder / "sub").string())),
            "Could not read " + (folder / "sub").string() + ": Is a directory");
}

// A FIFO would block the read until a writer came; a NUL would cut the name short and reach
// another file. Both are refused at once, naming the path.
TEST_F(FileServiceTest, RefusesAFifoAndAPathHoldingANul) {
  const std::string fifo = (folder / "glossary.txt").string();
  // The FIFO carries a .txt name, so only its file type can make the read refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(page_read_text_file(scope, fifo)),
            "Could not read " + fifo + ": it is not a regular file");

  test::write_file((folder / "a.txt").string(), "a");
  // The path holds a NUL and then .txt; the message shows the NUL as \0, and page_path_exists
  // refuses it the same way.
  const std::string cut = (folder / "a.txt").string() + std::string("\0.txt", 5);
  const std::string message = "The path " + (folder / "a.txt").string() +
                              "\\0.txt holds a NUL character, which no file name may contain";
  EXPECT_EQ(error_of(page_read_text_file(scope, cut)), message);
  EXPECT_EQ(error_of(page_path_exists(scope, cut)), message);
}

TEST_F(FileServiceTest, WritesTheWholeFileKeepingItsModeAndNoTemporaryFile) {
  const fs::path target = folder / "export.txt";
  test::write_file(target.string(), "old text that is longer");
  // Mode 0600 lets the check below tell that the write kept the old mode rather than giving a new
  // file its default.
  fs::permissions(target, fs::perms(0600));
  // A write needs the path allowed as a save pick, not only a read tree around it.
  ASSERT_TRUE(allow_picked(scope, target.string(), PickKind::save));

  ASSERT_TRUE(page_write_text_file(scope, target.string(), "new"));
  EXPECT_EQ(test::read_file(target.string()), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600));
  // Only export.txt remains, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(FileServiceTest, FailedReplacementLeavesNothingBehind) {
  const fs::path target = folder / "missing-folder" / "out.txt";
  // The parent folder does not exist, so the write fails before anything is created.
  EXPECT_EQ(error_of(replace_file(target, "x")),
            "Could not write " + target.string() + ": No such file or directory");
  // A folder in the target's place: the rename fails and the temporary file goes.
  fs::create_directories(folder / "taken" / "inner");
  EXPECT_EQ(error_of(replace_file(folder / "taken", "x")),
            "Could not write " + (folder / "taken").string() + ": Is a directory");
  // Only taken remains; the failed rename left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Between the scope's check and the use, a hook swaps a link into the checked place: the read
// must not return what the link leads to, and the write must replace the link, not follow it.
class SwappedAfterCheck : public FileServiceTest {
 protected:
  void SetUp() override {
    FileServiceTest::SetUp();
    // The secret lies outside the picked folder, so reaching it through a link would read past the
    // scope.
    secret = folder / "outside" / "id_rsa";
    fs::create_directories(secret.parent_path());
    test::write_file(secret.string(), "secret key");
    fs::create_directories(folder / "picked-dir");
    test::write_file((folder / "picked-dir" / "a.txt").string(), "picked");
    // Only the picked folder is in the scope; the secret's folder is not.
    scope.read_trees = {folder / "picked-dir"};
  }
  // The hook is process-wide, so it is cleared after each test to keep it from firing in others.
  void TearDown() override { set_after_check_hook(nullptr); }

  // Replaces `place` (a file or a folder) with a link to `target` once the check has passed.
  void swap_after_check(const fs::path& place, const fs::path& target) {
    // The hook ignores the path it is handed and swaps the place fixed here.
    set_after_check_hook([place, target](const fs::path&) {
      fs::remove_all(place);
      fs::create_symlink(target, place);
    });
  }

  fs::path secret;
};

TEST_F(SwappedAfterCheck, ReadsRefuseWhatALinkLeadsTo) {
  const fs::path picked = folder / "picked-dir" / "a.txt";
  const fs::path picked_dir = folder / "picked-dir";
  struct Case {
    std::string name;
    fs::path place;
    fs::path target;
    std::string path;
    std::string error;
  };
  // A swapped file ends in the system's too-many-links error rather than the key's text; a swapped
  // folder is caught as changed after the check, and the message names where the path now leads.
  const Case cases[] = {
      {"file swapped", picked, secret, picked.string(),
       "Could not read " + picked.string() + ": Too many levels of symbolic links"},
      {"folder swapped", picked_dir, secret.parent_path(), (picked_dir / "id_rsa").string(),
       "Could not read " + (picked_dir / "id_rsa").string() + ": " +
           (picked_dir / "id_rsa").string() + " changed after it was checked: it now leads to " +
           secret.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the check sees: the picked file in its place.
    fs::remove_all(picked_dir);
    fs::create_directories(picked_dir);
    test::write_file(picked.string(), "picked");
    test::write_file((picked_dir / "id_rsa").string(), "picked too");
    swap_after_check(c.place, c.target);
    EXPECT_EQ(error_of(page_read_file(scope, c.path)), c.error);
  }
}

TEST_F(SwappedAfterCheck, FolderListingAndExistenceRefuseASwappedFolder) {
  const fs::path picked_dir = folder / "picked-dir";
  swap_after_check(picked_dir, secret.parent_path());
  EXPECT_EQ(error_of(page_read_dir(scope, picked_dir.string())),
            "Could not read " + picked_dir.string() + ": " + picked_dir.string() +
                " changed after it was checked: it now leads to " + secret.parent_path().string());

  // fs::remove deletes the link left by the first swap, not the secret's folder it points to.
  fs::remove(picked_dir);
  fs::create_directories(picked_dir);
  const fs::path probe = picked_dir / "id_rsa";
  swap_after_check(picked_dir, secret.parent_path());
  EXPECT_EQ(error_of(page_path_exists(scope, probe.string())),
            "Could not read " + probe.string() + ": " + probe.string() +
                " changed after it was checked: it now leads to " + secret.string());
}

TEST_F(SwappedAfterCheck, AWriteReplacesTheLinkRatherThanFollowingIt) {
  const fs::path target = folder / "export.txt";
  ASSERT_TRUE(allow_picked(scope, target.string(), PickKind::save));
  swap_after_check(target, secret);
  ASSERT_TRUE(page_write_text_file(scope, target.string(), "export"));
  // The secret keeps its text and the target is no longer a link: the write replaced the link with
  // a regular file.
  EXPECT_EQ(test::read_file(secret.string()), "secret key");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::read_file(target.string()), "export");

  // The picked file's folder swapped for a link: nothing is written anywhere.
  const fs::path nested = folder / "deliver" / "export.txt";
  fs::create_directories(nested.parent_path());
  ASSERT_TRUE(allow_picked(scope, nested.string(), PickKind::save));
  // Now the folder holding the picked file becomes a link to the secret's folder.
  swap_after_check(nested.parent_path(), secret.parent_path());
  EXPECT_EQ(error_of(page_write_text_file(scope, nested.string(), "export")),
            "Could not write " + nested.string() + ": " + nested.parent_path().string() +
                " changed after it was checked: it now leads to " + secret.parent_path().string());
  // Nothing reached the secret's folder through the link.
  EXPECT_FALSE(fs::exists(secret.parent_path() / "export.txt"));
}

}  // namespace
}  // namespace qmx
