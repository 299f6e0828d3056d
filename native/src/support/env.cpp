/*
 * Wraps getenv, copying the value into a string and returning none when it is unset or fails the
 * UTF-8 check.
 */
#include "support/env.h"

#include <cstdlib>

#include "support/text.h"

namespace qmx {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Invalid text gives none rather than an error, so xdg_local_data_folder falls back to HOME as
  // if the variable were unset.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace qmx
