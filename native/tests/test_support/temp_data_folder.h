#pragma once

// A temporary data folder for one test: XDG_DATA_HOME points at a fresh temporary folder while
// the object lives, and `context` resolves the data folder the way the application does.

#include <filesystem>
#include <string>

#include "support/app_context.h"
#include "support/data_folder.h"
#include "test_support/test_support.h"

namespace qmx::test {

class TempDataFolder {
 public:
  // The local data folder (XDG_DATA_HOME); the data folder itself lies inside it.
  const std::filesystem::path& home() const { return m_home.path(); }
  std::filesystem::path folder() const { return m_home.path() / k_app_identifier; }
  std::string file(const std::string& name) const { return (folder() / name).string(); }

  AppContext context{.local_data_folder = xdg_local_data_folder};

 private:
  TempDir m_home;
  ScopedEnv m_env{"XDG_DATA_HOME", m_home.path().string()};
};

}  // namespace qmx::test
