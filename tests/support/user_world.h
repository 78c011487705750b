// A user of its own for one test: a fresh folder holding the local
// application-data folder (LOCALAPPDATA) and the runtime folder
// (XDG_RUNTIME_DIR), both set in this process for the test's life and
// restored after. Every per-user file the programs make (the account
// configuration folder, the data-protection key and settings, the pipes
// and locks) lands in it, and the folder is removed at the end.
#pragma once

#include <filesystem>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace tovik::test {

class UserWorld {
 public:
  UserWorld();
  UserWorld(const UserWorld&) = delete;
  UserWorld& operator=(const UserWorld&) = delete;

  // The test's own folder, around the two below.
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  // <folder>/lad: LOCALAPPDATA.
  std::filesystem::path local_app_data() const { return dir_ / "lad"; }
  // <folder>/run: XDG_RUNTIME_DIR, created 0700 (the programs' runtime
  // folder is <this>/tovik-pellacor).
  std::filesystem::path runtime() const { return dir_ / "run"; }
  // The account configuration folder inside LOCALAPPDATA (not created).
  std::filesystem::path account_folder() const { return local_app_data() / "TovikPellacor"; }
  // The folder of the data-protection key and the settings file.
  std::filesystem::path private_folder() const { return local_app_data() / "TovikPellacor-user"; }

 private:
  TempDir dir_;
  ScopedEnv local_app_data_;
  ScopedEnv runtime_;
};

}  // namespace tovik::test
