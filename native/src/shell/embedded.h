#pragma once

// Files held in the executable: the page's files (Brotli-compressed at build time), the built-in
// configuration and the script interface installed into the page.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qmx {

enum class EmbeddedEncoding { none, brotli };

struct EmbeddedFile {
  std::string_view key;    // "/index.html" for a page file, a plain name otherwise
  std::string_view bytes;  // as stored
  std::size_t size = 0;    // once decoded
  EmbeddedEncoding encoding = EmbeddedEncoding::none;
};

// Generated at build time: the page's files from src/; the shell's texts "shell.json", "qmx.js",
// "relay.js" and the window icon "icon.png".
std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> shell_texts();

// The file with this key, or null.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key);

// The decoded bytes. Fails with "Could not decompress {key}" when the stored bytes are damaged.
Result<std::string> decode_embedded(const EmbeddedFile& file);

// The decoded bytes of the file with this key; "No page file {key}" when there is none.
Result<std::string> read_embedded(std::span<const EmbeddedFile> files, std::string_view key);

}  // namespace qmx
