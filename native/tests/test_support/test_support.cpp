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
  fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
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
  if (!in) throw std::runtime_error("could not read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("could not write " + path);
}

void make_package(const std::string& path, const std::vector<FixtureEntry>& entries) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error), zip_discard);
  if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path);
  const auto check = [&](bool ok, const std::string& what, const std::string& name) {
    if (!ok)
      throw std::runtime_error(what + " failed for " + name + ": " + zip_strerror(archive.get()));
  };
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
      check(index >= 0, "zip_dir_add", entry.name);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive.get(), entry.content.data(), entry.content.size(), 0);
      check(source != nullptr, "zip_source_buffer", entry.name);
      index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
      check(index >= 0, "zip_file_add", entry.name);
      check(zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), entry.method,
                                     0) == 0,
            "zip_set_file_compression", entry.name);
    }
    if (entry.unix_mode) {
      check(zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *entry.unix_mode << 16) == 0,
            "zip_file_set_external_attributes", entry.name);
    }
  }
  check(zip_close(archive.get()) == 0, "zip_close", path);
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

std::vector<FixtureEntry> minimal_docx(const std::string& document_xml) {
  return {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
       "Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
       "PartName=\"/word/document.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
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
  for (size_t i = 0; i < slide_xmls.size(); ++i) {
    entries.push_back({"ppt/slides/slide" + std::to_string(i + 1) + ".xml", slide_xmls[i]});
  }
  return entries;
}

std::string corpus_dir() { return QMX_CORPUS_DIR; }

std::vector<std::string> corpus_files(const std::string& sub) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(fs::path(corpus_dir()) / sub, ec)) {
    if (item.is_regular_file()) files.push_back(item.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qmx::test
