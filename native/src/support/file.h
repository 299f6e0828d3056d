#pragma once

// The platform's file calls behind small functions, so that the libraries above support hold
// portable C++ only. Failure texts are the system's own message alone ("No such file or
// directory"); callers put the path and what they were doing around it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qmx {

// The system's text for an errno value, such as "Permission denied".
std::string system_error_text(int error_number);

// A path text holding a NUL byte names no file (the system would cut the name there). Fails with
// "The path {} holds a NUL character, which no file name may contain", each NUL shown as \0.
Status check_path_text(std::string_view path);
// The text with each NUL written as \0, so that a message shows the whole text.
std::string shown_with_nul(std::string_view text);

// An open file descriptor, closed when its owner goes out of scope.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : m_fd(fd) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return m_fd; }
  // Hands the descriptor to a new owner, which closes it.
  int release();

 private:
  int m_fd = -1;
};

// Opens a file for reading. Opening never waits: a FIFO, a socket or a device is refused with
// "{path} is not a regular file" rather than blocking until a writer appears. A folder opens (its
// reads then fail with "Is a directory").
Result<OpenFile> open_for_reading(const std::string& path);
// Creates the file, or empties it when it exists.
Result<OpenFile> create_for_writing(const std::string& path);
// Removes whatever is at the path (a file or a symbolic link, never what a link points to) and
// creates a new empty file there, readable and writable as the umask allows. A folder at the
// path stays and fails with "Is a directory".
Result<OpenFile> create_new_file(const std::string& path);

// Takes the temporary file at `path` for one writer: opens it (creating it when it is absent,
// replacing a link or anything else that is not a regular file) and holds an exclusive lock on
// it for as long as the descriptor, or a duplicate of it, stays open, then empties it. A file
// left behind by a writer that is gone is taken over; one whose writer is still at work is not
// touched and fails with k_file_in_use. Other failures: the system's error text.
inline constexpr std::string_view k_file_in_use = "another writer is saving the same file";
Result<OpenFile> take_temporary_file(const std::string& path);

// An exclusive lock on the file at `path` (created empty and 0600 when absent), held while the
// returned descriptor stays open and released by the system when the process ends, however it
// ends. While another holder (in this process or another) has it, it is asked for again for up to
// `wait` (0 asks once); none when it is still held then. The system's error text when the file
// cannot be opened.
Result<std::optional<OpenFile>> lock_file_within(const std::string& path,
                                                 std::chrono::milliseconds wait);

// A second descriptor of the same open file (its lock and position shared).
Result<OpenFile> duplicate_file(const OpenFile& file);
// Makes the file's content durable (fdatasync): after a power cut it is on disk.
Status flush_file_data(const OpenFile& file);

// The whole file from its first byte, whatever the file's position.
Result<std::string> read_from_start(const OpenFile& file);
// Writes all of `bytes`, then closes the file; a failure of either is reported.
Status write_and_close(OpenFile file, std::string_view bytes);
// Writes all of `bytes` at a position of the file, whatever the file's position.
Status write_at(const OpenFile& file, uint64_t offset, std::string_view bytes);
// Cuts the file to `size` bytes, or extends it with zeros.
Status resize_file(const OpenFile& file, uint64_t size);

// The size of the file a path names (following symbolic links).
Result<uint64_t> file_size(const std::string& path);

// What tells one version of a file from another: an atomic replacement makes a new file, and a
// write in place changes its size or its modification time.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;

  bool operator==(const FileVersion&) const = default;
};
// The version of the file a path names (following symbolic links); none when nothing is there
// or it cannot be looked at.
std::optional<FileVersion> file_version(const std::string& path);

// The size of an open file, and up to `size` of its bytes from `offset` (fewer at its end) into
// `into`, whose room is reused. The descriptor may be owned elsewhere; its position is left as
// it is.
Result<uint64_t> open_file_size(int fd);
Status read_at(int fd, uint64_t offset, size_t size, std::string& into);

// The position of the first occurrence of `needle` in `text` (npos when there is none). The C
// library's search skips ahead over text that cannot hold the needle, where a search for its
// first byte stops at every occurrence of that byte.
size_t find_bytes(std::string_view text, std::string_view needle);

}  // namespace qmx
