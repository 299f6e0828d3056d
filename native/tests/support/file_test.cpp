/*
 * Tests the file helpers that return a Result holding either an open file, a size or the system's
 * error text. Failures carry only the system message, with no path or prefix added. Writing goes
 * through create_for_writing or create_new_file, then write_and_close, which consumes the
 * OpenFile. Reading goes through open_for_reading, then read_from_start. The OpenFile tests check
 * that moving or releasing the handle leaves the source at -1.
 */
#include "support/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support/test_support.h"

namespace qmx {
namespace {

using test::error_of;

TEST(File, SystemErrorTextIsTheSystemsMessage) {
  // The expected texts are the standard messages for these errno values, so these checks depend on
  // the C library's wording.
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied");
  EXPECT_EQ(system_error_text(EISDIR), "Is a directory");
}

// A missing file gives the same bare message from opening, sizing and creating in an absent parent
// folder.
TEST(File, MissingFilesFailWithTheSystemsMessageAlone) {
  test::TempDir dir;
  const std::string missing = dir.file("missing.docx");
  const auto opened = open_for_reading(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_of(opened), "No such file or directory");
  const auto size = file_size(missing);
  ASSERT_FALSE(size);
  EXPECT_EQ(error_of(size), "No such file or directory");
  // The leaf does not exist and neither does its parent folder "no/such", so creating it fails
  // with ENOENT.
  const auto created = create_for_writing(dir.file("no/such/folder.zip"));
  ASSERT_FALSE(created);
  EXPECT_EQ(error_of(created), "No such file or directory");
}

TEST(File, WritesAndReadsWholeFiles) {
  test::TempDir dir;
  const std::string path = dir.file("data.bin");
  // Larger than the read's spill buffer, with bytes of every value.
  std::string bytes;
  // Seven shares no factor with 256, so i * 7 % 256 visits every byte value within each run of 256
  // indices, including zero and the high bytes.
  for (size_t i = 0; i < 10'000; ++i) bytes += static_cast<char>(i * 7 % 256);
  // Content already at the path must be replaced, so create_for_writing has to truncate, not write
  // over the old bytes in place.
  test::write_file(path, "an earlier, longer content that must go");
  auto created = create_for_writing(path);
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(write_and_close(std::move(*created), bytes));
  EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_EQ(file_size(path), bytes.size());

  auto opened = open_for_reading(path);
  ASSERT_TRUE(opened) << opened.error();
  char first[100];
  // Reads 100 bytes straight from the descriptor, so read_from_start has to seek back to offset 0
  // and not read on from the current position.
  ASSERT_EQ(::read(opened->fd(), first, sizeof first), 100);  // moves the file position
  EXPECT_EQ(read_from_start(*opened), bytes);
  // A second call returns the whole content again, so read_from_start does not depend on where an
  // earlier read left the position.
  EXPECT_EQ(read_from_start(*opened), bytes);
}

// The new file takes the place of whatever was at the path; a link there is removed, not
// followed, and a folder stays.
TEST(File, CreateNewFileReplacesWhatIsAtThePath) {
  test::TempDir dir;
  const std::string target = dir.file("target");
  test::write_file(target, "kept");
  // Four cases: no file at the path, an existing file, a link to a file that must stay unchanged,
  // and a link to a path that does not exist.
  for (const std::string name : {"new", "old file", "link", "dangling link"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    if (name == "old file") test::write_file(path, "earlier content");
    if (name == "link") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    if (name == "dangling link") {
      ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), path.c_str()), 0);
    }
    auto created = create_new_file(path);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(write_and_close(std::move(*created), "new content"));
    EXPECT_EQ(test::read_file(path), "new content");
    // The link's target still says "kept" after each case, which shows the link itself was
    // replaced and not written through.
    EXPECT_EQ(test::read_file(target), "kept");
  }
  // Writing through the dangling link would have created "nowhere", so its absence shows that link
  // was removed too.
  EXPECT_EQ(error_of(file_size(dir.file("nowhere"))), "No such file or directory");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  // A folder at the path is left in place and reported as EISDIR rather than removed.
  EXPECT_EQ(error_of(create_new_file(dir.file("folder"))), "Is a directory");
  EXPECT_EQ(error_of(create_new_file(dir.file("no/such/folder.zip"))), "No such file or directory");
}

TEST(File, OwnershipMovesAndReleases) {
  test::TempDir dir;
  const std::string path = dir.file("x");
  test::write_file(path, "x");
  auto opened = open_for_reading(path);
  ASSERT_TRUE(opened);
  OpenFile moved = std::move(*opened);
  // Moving out of the Result leaves the moved-from OpenFile holding -1, so its destructor has
  // nothing to close.
  EXPECT_EQ(opened->fd(), -1);
  ASSERT_GE(moved.fd(), 0);
  // release hands the descriptor to the caller and sets the object's own to -1.
  const int fd = moved.release();
  EXPECT_EQ(moved.fd(), -1);
  // close succeeds only if the descriptor is still open, which proves release did not close it.
  EXPECT_EQ(::close(fd), 0);  // still open: released, not closed
}

// find_bytes gives the offset of the first match or npos, and an empty needle matches at 0.
TEST(File, FindBytesFindsTheFirstOccurrence) {
  struct Case {
    std::string_view text;
    std::string_view needle;
    size_t expected;
  };
  // In the fourth case the first element `<p:ph type="body"/>` is 19 bytes and `<p:ph ` adds 6, so
  // the match starts at 25. "aaab"/"aab" needs a restart one byte after a failed partial match.
  // The last case builds explicit-length views so the search passes embedded NUL bytes.
  const Case cases[] = {
      {"", "a", std::string_view::npos},
      {"abc", "", 0},
      {"type=\"title\"", "type=\"title\"", 0},
      {"<p:ph type=\"body\"/><p:ph type=\"title\"/>", "type=\"title\"", 25},
      {"aaab", "aab", 1},
      {"abcab", "abd", std::string_view::npos},
      {std::string_view("a\0b\0c", 5), std::string_view("\0c", 2), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle);
    EXPECT_EQ(find_bytes(c.text, c.needle), c.expected);
  }
}

}  // namespace
}  // namespace qmx
