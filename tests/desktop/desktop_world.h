// A desktop world of its own per test: a temporary local application-data
// folder (which also holds the data-protection key) with the account
// configuration folder inside, and a runtime folder of its own, so that no
// pipe of the test reaches an agent outside it.
#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tovik::test {

class DesktopWorld {
 public:
  DesktopWorld()
      : local_("LOCALAPPDATA", dir_.path().string()), runtime_env_("XDG_RUNTIME_DIR", runtime_.path().string()) {
    std::filesystem::create_directories(config());
  }
  std::filesystem::path config() const { return dir_ / "TovikPellacor"; }
  std::filesystem::path operator/(std::string_view name) const { return config() / name; }

 private:
  TempDir dir_;
  ScopedEnv local_;
  TempDir runtime_;
  ScopedEnv runtime_env_;
};

}  // namespace tovik::test
