#pragma once

// ZIP archives on libzip. libzip handles stored, deflate and bzip2 entries itself; lzma (14), xz
// (95) and zstd (93) entries are read raw and decompressed here, and written as precompressed
// data. Every read goes to the end of the entry, so a CRC-32 mismatch is always reported
// ("Invalid checksum"). Failures carry the archive library's or the system's own message.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/file.h"
#include "support/result.h"

namespace qmx {

// Entries whose content would unpack to more than this are refused before they are unpacked.
inline constexpr uint64_t k_max_entry_size = uint64_t{1} << 30;

struct ZipEntryInfo {
  std::string name;
  bool is_directory = false;          // the name ends with '/' or a backslash
  int32_t method = 0;                 // ZIP compression method as stored
  std::optional<uint32_t> unix_mode;  // as libzip reports it (see unix_mode_of)
  uint64_t size = 0;                  // uncompressed size from the central directory
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  uint16_t encryption_method = 0;  // 0 when not encrypted
};

class ZipReader {
 public:
  // Opens the archive over an already opened file (taken over) or over bytes in memory. The
  // failure text is the archive library's message alone, or "entries {} and {} overlap" for two
  // entries that share bytes. Every entry's local header must agree with the central directory
  // on signature, name and method ("Zip archive inconsistent").
  static Result<ZipReader> open_file(OpenFile file);
  static Result<ZipReader> open_bytes(std::string bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  uint64_t entry_count() const;
  // The sum of the uncompressed sizes the central directory declares (saturating).
  uint64_t declared_total() const;
  Result<ZipEntryInfo> entry(uint64_t index) const;
  // Fails with the reader's message for an entry that could not be opened: an encrypted entry
  // or one whose method cannot be decoded. Judged from the entry's record alone.
  static Status check_entry(const ZipEntryInfo& entry);
  // The whole uncompressed content, CRC checked; refuses entries above k_max_entry_size with
  // "{name} would unpack to more than 1 GiB".
  Result<std::string> read(uint64_t index) const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

struct ZipEntryOptions {
  int32_t method = 8;
  std::optional<uint32_t> permissions;  // low nine bits, written as a Unix mode
  int64_t modified_unix_time = 0;       // UTC seconds; clamped to the ZIP date range
};

// Produces an entry's content when the writer reaches it, so that only one entry is held in
// memory at a time. Its failure ends `finish` with that message.
using ContentProducer = std::function<Result<std::string>()>;

class ZipWriter {
 public:
  // Starts a new archive in a file that the caller has created (taken over); the archive is
  // written straight into it, with no other file beside it, and nothing is written before
  // `finish`, which closes it.
  static Result<ZipWriter> create(OpenFile file);
  // The same in a file made anew at the path (see create_new_file); fails with "Can't open
  // file: {}".
  static Result<ZipWriter> create(const std::string& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // discards an unfinished archive

  Status add_directory(const std::string& name, const ZipEntryOptions& options);
  Status add_file(const std::string& name, const ZipEntryOptions& options, ContentProducer content);
  // Calls the producers in entry order, compresses and writes everything, and closes the file.
  Status finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// Current UTC time clamped to what ZIP date fields hold (1980-01-01 00:00 when outside).
int64_t zip_timestamp_now();

// The Unix mode of an entry from its host system and external attributes: the upper 16 bits
// when made on Unix; for DOS/Windows with non-zero attributes 040775 (directory attribute) or
// 0100664, without write bits when the read-only attribute is set; otherwise none.
std::optional<uint32_t> unix_mode_of(uint8_t host_system, uint32_t external_attributes);

}  // namespace qmx
