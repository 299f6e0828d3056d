/*
 * Tests write_file_atomically, replace_in_folder and copy_file_atomically, which replace a file by
 * writing a new one and putting it under the target's name. The tests check content for single and
 * multi-piece writes, that no temporary file is left after success or failure, that a symlinked
 * target is followed and its permission bits kept, that the old file stays whole for whoever holds
 * it, and the error text of failures. entries_in counts folder entries for the leftover checks.
 */
#include "support/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

namespace fs = std::filesystem;

// Counts only direct entries; a stray temporary file beside the target would raise the count.
size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Shorter and empty content must fully replace longer content, with no trailing bytes left from
// the first write.
TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
  const test::TempDir dir;
  const fs::path path = dir.path() / "state.json";
  ASSERT_TRUE(write_file_atomically(path, "a longer first content"));
  ASSERT_TRUE(write_file_atomically(path, "short"));
  EXPECT_EQ(test::read_file(path), "short");
  ASSERT_TRUE(write_file_atomically(path, ""));
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Pieces are written in order, empty ones included, also more than one system call takes.
TEST(AtomicWrite, WritesPiecesInOrder) {
  const test::TempDir dir;
  const fs::path path = dir.path() / "state.json";
  // Empty pieces at the start, middle and end add nothing: "" + "ab" + "" + "c" + "" gives "abc".
  const std::vector<std::string_view> few = {"", "ab", "", "c", ""};
  ASSERT_TRUE(write_file_atomically(path, few));
  EXPECT_EQ(test::read_file(path), "abc");

  std::vector<std::string> texts;
  std::string expected;
  // Every third piece is empty: i = 0 gives "", 1 gives "1,", 2 gives "2,", 3 gives "" and so on.
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(i % 3 == 0 ? std::string() : std::to_string(i) + ",");
    expected += texts.back();
  }
  const std::vector<std::string_view> many(texts.begin(), texts.end());
  ASSERT_TRUE(write_file_atomically(path, many));
  EXPECT_EQ(test::read_file(path), expected);
  // Only empty pieces give an empty file, not a failure.
  ASSERT_TRUE(write_file_atomically(path, std::vector<std::string_view>{"", ""}));
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Writing through a symlink replaces the file it leads to, keeps the link a link, and keeps the
// target's 0640 mode rather than a default one.
TEST(AtomicWrite, KeepsPermissionBitsAndFollowsLinks) {
  const test::TempDir dir;
  const fs::path real = dir.path() / "real.txt";
  test::write_file(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(real, link);

  ASSERT_TRUE(write_file_atomically(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A replacement is a new file under the old name: whoever holds the old file (open, or through
// a second name) still reads the old bytes whole, which a write into the old file would cut.
TEST(AtomicWrite, TheOldFileStaysWholeForWhoeverHoldsIt) {
  const std::string old_bytes = "the old content, longer than the new";
  const struct {
    std::string name;
    std::function<Status(const fs::path& folder, const fs::path& path)> replace;
  } cases[] = {
      {"write_file_atomically",
       [](const fs::path&, const fs::path& path) { return write_file_atomically(path, "new"); }},
      {"replace_in_folder",
       [](const fs::path& folder, const fs::path& path) {
         // replace_in_folder works on an open folder descriptor and a name relative to it, taking
         // the content as a span of pieces.
         const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const std::string_view piece = "new";
         Status status =
             replace_in_folder(folder_fd, path.filename().string(),
                               std::span<const std::string_view>(&piece, 1), std::nullopt);
         ::close(folder_fd);
         return status;
       }},
      {"copy_file_atomically",
       [](const fs::path& folder, const fs::path& path) {
         // The source is made in the same folder, then copied over the target.
         test::write_file((folder / "source").string(), "new");
         return copy_file_atomically(folder / "source", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const fs::path path = dir.path() / "state.json";
    const fs::path second_name = dir.path() / "held.json";
    test::write_file(path.string(), old_bytes);
    // A hard link gives the old file a second name, and the open descriptor holds it too; both
    // must still read the old bytes after the replacement.
    fs::create_hard_link(path, second_name);
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    ASSERT_TRUE(c.replace(dir.path(), path));
    EXPECT_EQ(test::read_file(path.string()), "new");
    EXPECT_EQ(test::read_file(second_name.string()), old_bytes);
    // The buffer is one byte longer than the old content, so any extra bytes would show; a failed
    // pread (n below 0) counts as nothing read.
    std::string read_back(old_bytes.size() + 1, '\0');
    const ssize_t n = ::pread(held, read_back.data(), read_back.size(), 0);
    ::close(held);
    EXPECT_EQ(read_back.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), old_bytes);
  }
}

// A missing parent folder and a target that is a folder give the system's error text; afterwards
// the temporary folder holds only "folder", which stays empty.
TEST(AtomicWrite, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  const test::TempDir dir;
  EXPECT_EQ(error_of(write_file_atomically(dir.path() / "missing" / "x.json", "x")),
            "No such file or directory");
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(error_of(write_file_atomically(dir.path() / "folder", "x")), "Is a directory");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(entries_in(dir.path() / "folder"), 0u);
}

TEST(AtomicWrite, CopyReplacesTheTarget) {
  const test::TempDir dir;
  // The content has an embedded NUL, so its length 10 is given explicitly; the copy must keep
  // every byte.
  test::write_file(dir.file("snapshot.docx"), std::string("PK\0\x01 bytes", 10));
  test::write_file(dir.file("output.docx"), "changed since");
  ASSERT_TRUE(copy_file_atomically(dir.path() / "snapshot.docx", dir.path() / "output.docx"));
  EXPECT_EQ(test::read_file(dir.file("output.docx")), std::string("PK\0\x01 bytes", 10));
  // A missing source fails and leaves the target as it was.
  EXPECT_EQ(error_of(copy_file_atomically(dir.path() / "gone.docx", dir.path() / "output.docx")),
            "No such file or directory");
  EXPECT_EQ(test::read_file(dir.file("output.docx")), std::string("PK\0\x01 bytes", 10));
}

}  // namespace
}  // namespace qmx
