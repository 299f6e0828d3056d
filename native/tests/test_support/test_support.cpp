/*
 * Helpers for the tests. TempDir and ScopedEnv set up a temporary folder or environment variable
 * and undo it in their destructors. read_file and write_file throw on failure instead of returning
 * a Result. raw_zip builds zip bytes field by field, so tests can write headers libzip would not.
 * make_package writes a real archive through libzip. The remaining builders assemble the XML parts
 * of minimal Word and PowerPoint packages, and the corpus helpers list the build's corpus and
 * fixture files.
 */
#include "test_support/test_support.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qmx::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Up to 100 random names are tried. create_directory returns false for a name that already
  // exists, and the error_code keeps it from throwing, so a clash just moves on to the next
  // attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("qmx-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      m_path = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removes the folder and everything in it, ignoring errors so the destructor never throws.
  fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
  // The earlier value is copied before the change, so the destructor can restore it. An unset
  // variable leaves m_old empty, and the variable is unset again afterwards.
  if (const char* old = std::getenv(m_name.c_str())) m_old = old;
  if (value) {
    setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_old) {
    setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened throws, so a test fails loudly instead of comparing against empty
  // content.
  if (!in) throw std::runtime_error("could not read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // trunc drops any earlier, longer content. The stream state is checked after the write, so both
  // an open failure and a write failure throw.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("could not write " + path);
}

namespace {

// Writes the low two bytes of value, least significant first as zip requires; any higher bits are
// dropped.
void append16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Writes the four bytes little-endian as two halves, low half first.
void append32(std::string& out, uint32_t value) {
  append16(out, value & 0xFFFF);
  append16(out, value >> 16);
}

}  // namespace

// The bitwise, reflected CRC-32 that zip uses, starting from all ones and inverting at the end.
uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Local headers with their data come first, then a central directory entry for every entry, then
// the end record. The local and central headers both take method, crc and both sizes from the
// entry, so a test can make them disagree with the data.
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string zip;
  std::vector<uint32_t> offsets;
  for (const RawEntry& entry : entries) {
    // An entry that shares another's header writes no local header and points its central entry at
    // the earlier offset. offsets.at throws if the index is not an entry already placed.
    if (entry.shares_header_of) {
      offsets.push_back(offsets.at(*entry.shares_header_of));
      continue;
    }
    offsets.push_back(static_cast<uint32_t>(zip.size()));
    append32(zip, 0x04034b50);
    append16(zip, 20);  // version needed
    append16(zip, 0);   // flags
    append16(zip, entry.method);
    append16(zip, 0);     // time
    append16(zip, 0x21);  // 1980-01-01
    append32(zip, entry.crc);
    // The compressed size is the length of the data as given, and the uncompressed size is
    // entry.size, so the two can differ.
    append32(zip, static_cast<uint32_t>(entry.data.size()));
    append32(zip, entry.size);
    append16(zip, static_cast<uint32_t>(entry.name.size()));
    append16(zip, 0);
    zip += entry.name;
    zip += entry.data;
  }
  const auto central = static_cast<uint32_t>(zip.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& entry = entries[i];
    append32(zip, 0x02014b50);
    append16(zip, 0x0300 | 20);  // made on Unix
    append16(zip, 20);
    append16(zip, 0);
    append16(zip, entry.method);
    append16(zip, 0);
    append16(zip, 0x21);
    append32(zip, entry.crc);
    append32(zip, static_cast<uint32_t>(entry.data.size()));
    append32(zip, entry.size);
    append16(zip, static_cast<uint32_t>(entry.name.size()));
    append16(zip, 0);  // extra field
    append16(zip, 0);  // comment
    append16(zip, 0);  // disk
    append16(zip, 0);  // internal attributes
    // The high 16 bits of the external attributes hold the Unix mode: a regular file with
    // permissions 644.
    append32(zip, 0100644u << 16);
    append32(zip, offsets[i]);
    zip += entry.name;
  }
  // The end record's sizes and offsets are 32-bit and its counts 16-bit, so this builder only
  // suits small test archives.
  const auto central_size = static_cast<uint32_t>(zip.size() - central);
  append32(zip, 0x06054b50);
  append32(zip, 0);  // disk numbers
  append16(zip, static_cast<uint32_t>(entries.size()));
  append16(zip, static_cast<uint32_t>(entries.size()));
  append32(zip, central_size);
  append32(zip, central);
  append16(zip, 0);
  return zip;
}

std::vector<RawEntry> stored_entries(const std::vector<FixtureEntry>& entries) {
  std::vector<RawEntry> out;
  for (const FixtureEntry& entry : entries) {
    // Method 0 stores the content as is, so the compressed size, the uncompressed size and the CRC
    // all come from the same bytes.
    out.push_back({entry.name, entry.content, 0, crc32_of(entry.content),
                   static_cast<uint32_t>(entry.content.size()), std::nullopt});
  }
  return out;
}

void make_package(const std::string& path, const std::vector<FixtureEntry>& entries) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error), zip_discard);
  if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path);
  // Throws with the step, the entry name and libzip's current error text.
  const auto check = [&](bool ok, const std::string& what, const std::string& name) {
    if (!ok)
      throw std::runtime_error(what + " failed for " + name + ": " + zip_strerror(archive.get()));
  };
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    // A name ending in "/" is added as a folder with no content.
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      check(index >= 0, "zip_dir_add", entry.name);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive.get(), entry.content.data(), entry.content.size(), 0);
      check(source != nullptr, "zip_source_buffer", entry.name);
      index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // On a failed add the source is still the caller's, so it is freed here before the check
      // throws.
      if (index < 0) zip_source_free(source);
      check(index >= 0, "zip_file_add", entry.name);
      check(zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), entry.method,
                                     0) == 0,
            "zip_set_file_compression", entry.name);
    }
    if (entry.unix_mode) {
      // The given Unix mode goes into the high 16 bits of the external attributes, with the Unix
      // host marker.
      check(zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *entry.unix_mode << 16) == 0,
            "zip_file_set_external_attributes", entry.name);
    }
  }
  // If zip_close fails the check throws while the pointer still owns the archive, so zip_discard
  // runs.
  check(zip_close(archive.get()) == 0, "zip_close", path);
  // After a successful close the handle is gone, so it is released to keep the deleter from
  // running on it.
  static_cast<void>(archive.release());  // zip_close has freed it
}

std::string docx_body(const std::string& paragraphs_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         paragraphs_xml + "</w:body></w:document>";
}

std::string slide_body(const std::string& shapes_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\">"
         "<p:cSld><p:spTree>" +
         shapes_xml + "</p:spTree></p:cSld></p:sld>";
}

std::string package_relationships(const std::string& relationships_xml) {
  return std::string(k_xml_declaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         relationships_xml + "</Relationships>";
}

std::string office_document_relationship(const std::string& target) {
  return "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"" +
         target + "\"/>";
}

std::string content_types(const std::string& declarations_xml) {
  return std::string(k_xml_declaration) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
         declarations_xml + "</Types>";
}

std::string word_body_override(const std::string& part_name) {
  return "<Override PartName=\"" + part_name +
         "\" ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>";
}

// Writes a byte-order mark and then each ASCII byte next to a zero byte in the given order. "A" in
// little-endian gives FF FE 41 00.
std::string ascii_as_utf16(const std::string& ascii, std::endian order) {
  const bool little = order == std::endian::little;
  std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    out.push_back(little ? c : '\0');
    out.push_back(little ? '\0' : c);
  }
  return out;
}

std::vector<FixtureEntry> minimal_docx(const std::string& document_xml) {
  // Three entries: content types with the main-part override, the package relationship to
  // word/document.xml, and the document itself.
  return {
      {"[Content_Types].xml",
       content_types("<Default Extension=\"rels\" "
                     "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                     "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
                     word_body_override("/word/document.xml"))},
      {"_rels/.rels", package_relationships(office_document_relationship("word/document.xml"))},
      {"word/document.xml", document_xml},
  };
}

std::vector<FixtureEntry> minimal_pptx(const std::vector<std::string>& slide_xmls) {
  std::vector<FixtureEntry> entries;
  entries.push_back({"[Content_Types].xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
  entries.push_back({"ppt/presentation.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation "
                     "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"/>"});
  // Slides are numbered from 1 in the order given: slide1.xml, slide2.xml and so on.
  for (size_t i = 0; i < slide_xmls.size(); ++i) {
    entries.push_back({"ppt/slides/slide" + std::to_string(i + 1) + ".xml", slide_xmls[i]});
  }
  return entries;
}

std::string corpus_dir() { return QMX_CORPUS_DIR; }

std::string fixture_file(const std::string& name) {
  return std::string(QMX_FIXTURES_DIR) + "/" + name;
}

std::vector<std::string> corpus_files(const std::string& sub) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code form, a missing or unreadable folder gives an end iterator, so the list
  // comes back empty instead of throwing. Only the top level is read.
  for (const auto& item : fs::directory_iterator(fs::path(corpus_dir()) / sub, ec)) {
    if (item.is_regular_file()) files.push_back(item.path().string());
  }
  // Sorted, so tests see the same order whatever order the file system lists them in.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qmx::test
