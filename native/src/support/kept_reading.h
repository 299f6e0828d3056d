#pragma once

// A data file's parsed content kept between uses, such as the jobs of one batch: the file is read
// and parsed again only when it changed since the kept reading, so that a large file costs one
// parse per change instead of one per use.

#include <optional>
#include <string>
#include <utility>

#include "support/file.h"
#include "support/result.h"

namespace qmx {

template <class T>
struct KeptReading {
  // The version of the file that `value` was read from; none when nothing is kept (never read,
  // or the file was absent and is looked for afresh every time).
  std::optional<FileVersion> version;
  T value{};
};

// The kept value when the file at `path` is still the version it was read from; else `load()`
// (a Result<T>), kept with the version seen before it ran. A replacement that lands between the
// two is seen as a change at the next use, so a kept value is never older than a use's start.
template <class T, class Load>
Result<const T*> read_kept(KeptReading<T>& kept, const std::string& path, Load&& load) {
  const std::optional<FileVersion> version = file_version(path);
  if (version && kept.version == version) return &kept.value;
  kept.version.reset();
  kept.value = QMX_TRY(std::forward<Load>(load)());
  kept.version = version;
  return &kept.value;
}

}  // namespace qmx
