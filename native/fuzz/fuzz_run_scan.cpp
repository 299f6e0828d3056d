// libFuzzer target: the text-run scan with the XML text rules over any part text. The input is
// decoded as a part's bytes are; every run found must cut the text into consecutive pieces, and
// the escaped form of a run's decoded text must hold no markup.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "office/content_blocks.h"
#include "office/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qmx::PartText part =
      qmx::decode_part_bytes(std::string(reinterpret_cast<const char*>(data), size));
  const std::string_view text = part.text;

  std::string pieces;
  std::string escaped;
  const std::string_view rest = qmx::scan_text_runs(text, [&](const qmx::TextRun& run) {
    if (run.element != "a:t" && run.element != "w:t") std::abort();
    pieces.append(run.preceding);
    pieces.append(run.inner);
    escaped.clear();
    qmx::append_escaped_xml(escaped, qmx::unescape_xml(run.inner));
    if (escaped.find_first_of("<>") != std::string::npos) std::abort();
  });
  pieces.append(rest);
  if (pieces != text) std::abort();

  // The fingerprint's cleaning of the same text, and the text written back in its encoding.
  static_cast<void>(qmx::make_content_block("id", "label", "kind", text));
  static_cast<void>(qmx::encode_part_text(text, part.encoding));
  return 0;
}
