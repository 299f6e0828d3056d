/*
 * Looks up files compiled into the program by key with a linear search and returns their bytes.
 * Stored bytes are copied as they are, or Brotli-decompressed into a buffer of the recorded
 * decoded size. read_embedded joins lookup and decoding and turns a missing key into an error.
 */
#include "shell/embedded.h"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace qmx {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key) {
  for (const auto& file : files) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

Result<std::string> read_embedded(std::span<const EmbeddedFile> files, std::string_view key) {
  const EmbeddedFile* file = find_embedded(files, key);
  if (file == nullptr) return fail(fmt::format("No page file {}", key));
  return decode_embedded(*file);
}

Result<std::string> decode_embedded(const EmbeddedFile& file) {
  if (file.encoding == EmbeddedEncoding::none) return std::string(file.bytes);
  std::string out(file.size, '\0');
  size_t size = out.size();
  const auto status = BrotliDecoderDecompress(file.bytes.size(),
                                              reinterpret_cast<const uint8_t*>(file.bytes.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  // Output larger than the buffer makes Brotli fail, and a shorter result is caught by the size
  // check.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return fail(fmt::format("Could not decompress {}", file.key));
  }
  return out;
}

}  // namespace qmx
