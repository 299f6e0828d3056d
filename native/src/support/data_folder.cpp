#include "support/data_folder.h"

#include "support/env.h"

namespace qmx {

Result<std::filesystem::path> xdg_local_data_folder() {
  if (auto data_home = read_env("XDG_DATA_HOME"); data_home && !data_home->empty()) {
    std::filesystem::path path(*data_home);
    if (path.is_absolute()) return path;
  }
  if (auto home = read_env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return fail("Could not resolve the local data folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace qmx
