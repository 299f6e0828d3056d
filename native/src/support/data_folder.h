#pragma once

// The user's local application-data folder (not yet joined with the application identifier).

#include <filesystem>

#include "support/result.h"

namespace qmx {

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share. Fails with "Could not
// resolve the local data folder: neither XDG_DATA_HOME nor HOME is set" when neither is usable.
Result<std::filesystem::path> xdg_local_data_folder();

}  // namespace qmx
