// Peak memory of inspection, fingerprinting and the writer on a document whose body is one
// run of a given size, measured from outside with /usr/bin/time. The goal for one entry of size
// E is a peak of at most 3 x E + 64 MiB.
//
// Usage: peak_memory make FILE.docx MIB [utf16]   writes the document (one run of MIB MiB, its
//                                                 part in UTF-8 or with a UTF-16 mark)
//        peak_memory inspect|fingerprint|translate FILE.docx
// then, for example: /usr/bin/time -f "%M KiB" peak_memory fingerprint big.docx

#include <cstdio>
#include <cstdlib>
#include <string>

#include "office/content_blocks.h"
#include "office/inspection.h"
#include "office/package.h"
#include "office/zip_archive.h"
#include "support/file.h"
#include "translator/mock_provider.h"
#include "translator/translated_copy.h"

namespace {

using qmx::Result;
using qmx::Status;

Status make(const std::string& path, size_t mib, bool utf16) {
  QMX_TRY(qmx::create_for_writing(path));
  qmx::ZipWriter archive = QMX_TRY(qmx::ZipWriter::create(path));
  const qmx::ZipEntryOptions options;
  QMX_TRY(archive.add_file("[Content_Types].xml", options,
                           []() -> Result<std::string> { return std::string("<Types/>"); }));
  QMX_TRY(archive.add_file("word/document.xml", options, [mib, utf16]() -> Result<std::string> {
    std::string text = "<w:document><w:body><w:p><w:r><w:t>";
    const std::string words = "lorem ipsum dolor sit amet ";
    const size_t size = mib << 20;
    text.reserve(size + 64);
    while (text.size() + words.size() <= size) text += words;
    text += "</w:t></w:r></w:p></w:body></w:document>";
    if (!utf16) return text;
    return qmx::encode_part_text(text, qmx::PartEncoding::Utf16Le);
  }));
  return archive.finish();
}

Status run(const std::string& operation, const std::string& path) {
  if (operation == "inspect") {
    const qmx::DocumentProfile profile = QMX_TRY(qmx::inspect_document(path));
    std::printf("%llu characters\n", static_cast<unsigned long long>(profile.estimated_characters));
  } else if (operation == "fingerprint") {
    const qmx::DocumentFingerprint fingerprint = QMX_TRY(qmx::fingerprint_document(path));
    std::printf("%zu blocks, %s\n", fingerprint.blocks.size(), fingerprint.document_hash.c_str());
  } else if (operation == "translate") {
    qmx::TranslationRequest request;
    request.target_language = "French";
    qmx::MockProvider provider;
    const std::string output = path + ".translated.docx";
    QMX_TRY(qmx::write_translated_document(path, output, request, provider));
    std::printf("written to %s\n", output.c_str());
  } else {
    return qmx::fail("unknown operation " + operation);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Status status =
      qmx::fail("usage: peak_memory make FILE MIB [utf16] | inspect|fingerprint|translate FILE");
  if (argc >= 4 && std::string(argv[1]) == "make") {
    status = make(argv[2], std::strtoull(argv[3], nullptr, 10),
                  argc > 4 && std::string(argv[4]) == "utf16");
  } else if (argc == 3) {
    status = run(argv[1], argv[2]);
  }
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
