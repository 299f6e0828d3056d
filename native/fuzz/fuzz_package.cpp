// libFuzzer target: reading a package from bytes as inspection, fingerprinting and the writer
// do: the archive's layout, every entry's record and check, and the content of every entry with
// the part decoding and the run scan over it. Failures are fine; crashes and sanitizer reports
// are findings.

#include <cstddef>
#include <cstdint>
#include <string>

#include "office/main_part.h"
#include "office/package.h"
#include "office/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = qmx::ZipReader::open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  // A few bytes that declare gigabytes are refused by the total before anything is read; what
  // remains is bounded by the per-entry cap, which the unit tests cover. Keep runs quick.
  if (reader->declared_total() > (uint64_t{64} << 20)) return 0;
  // Every reader of a Word package looks for its main part through the package relationship.
  (void)qmx::find_main_part(*reader, qmx::DocumentKind::Word);
  for (uint64_t index = 0; index < reader->entry_count(); ++index) {
    auto entry = reader->entry(index);
    if (!entry || !qmx::ZipReader::check_entry(*entry)) continue;
    auto content = reader->read(index);
    if (!content) continue;
    const qmx::PartText part = qmx::decode_part_bytes(std::move(*content));
    qmx::scan_text_runs(part.text, [](const qmx::TextRun&) {});
  }
  return 0;
}
