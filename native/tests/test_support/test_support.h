#pragma once

// Shared helpers for the test suites: temporary folders, environment guards and small packages
// built in code.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qmx::test {

// The failure message of a call expected to fail. A call that succeeded fails the test here, at
// the caller's line, and yields "": reading the error of a success is undefined behaviour.
template <class T>
std::string error_of(const Result<T>& result,
                     std::source_location where = std::source_location::current()) {
  if (result) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "the call succeeded where it was expected to fail";
    return std::string();
  }
  return result.error();
}

// The failure message, or "" when the call succeeded: for tables of cases that hold both.
template <class T>
std::string error_or_empty(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// One entry of a package built by `make_package`. A name ending in '/' makes a directory entry.
struct FixtureEntry {
  std::string name;
  std::string content;
  int32_t method = 8;                 // ZIP_CM_STORE = 0, ZIP_CM_DEFLATE = 8, ZIP_CM_BZIP2 = 12
  std::optional<uint32_t> unix_mode;  // full mode, such as 0100644
};

// Writes a ZIP archive with libzip; throws std::runtime_error on failure (tests only).
void make_package(const std::string& path, const std::vector<FixtureEntry>& entries);

// One entry of an archive laid out byte by byte by `raw_zip`, for what libzip would never write:
// `data` goes in as it stands, under the method, CRC and uncompressed size given.
struct RawEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t size = 0;
  // A record that points at another entry's local header (by index) and has none of its own.
  std::optional<size_t> shares_header_of;
};

// Local headers with their data in order, then the central directory and its end record.
std::string raw_zip(const std::vector<RawEntry>& entries);
// The entries stored (method 0) with their true CRC and size.
std::vector<RawEntry> stored_entries(const std::vector<FixtureEntry>& entries);
uint32_t crc32_of(const std::string& bytes);

// Entry names of a small but complete Word or PowerPoint package around the given main part.
std::vector<FixtureEntry> minimal_docx(const std::string& document_xml);
std::vector<FixtureEntry> minimal_pptx(const std::vector<std::string>& slide_xmls);

// The XML declaration that package_relationships and content_types begin with.
inline constexpr std::string_view k_xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A package's "_rels/.rels" holding the given relationships, and its officeDocument relationship
// to `target`; its "[Content_Types].xml" holding the given declarations, and the override that
// gives `part_name` (such as "/word/document2.xml") a Word body's content type.
std::string package_relationships(const std::string& relationships_xml);
std::string office_document_relationship(const std::string& target);
std::string content_types(const std::string& declarations_xml);
std::string word_body_override(const std::string& part_name);
// ASCII text as UTF-16 of either byte order after its byte-order mark.
std::string ascii_as_utf16(const std::string& ascii, std::endian order);

// Wraps runs in the smallest Word body / slide body that Office opens.
std::string docx_body(const std::string& paragraphs_xml);
std::string slide_body(const std::string& shapes_xml);

std::string corpus_dir();
// The path of a small hand-made file of native/tests/fixtures.
std::string fixture_file(const std::string& name);
// Every file directly inside ../shared/corpus/<sub>, sorted by name.
std::vector<std::string> corpus_files(const std::string& sub);

}  // namespace qmx::test
