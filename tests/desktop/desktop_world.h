// A desktop world of its own per test: a user of its own (UserWorld) with
// the account configuration folder created in its local application-data
// folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "tests/support/user_world.h"

namespace tovik::test {

class DesktopWorld {
 public:
  DesktopWorld() { std::filesystem::create_directories(config()); }
  std::filesystem::path config() const { return user_.account_folder(); }
  std::filesystem::path operator/(std::string_view name) const { return config() / name; }
  const UserWorld& user() const { return user_; }

 private:
  UserWorld user_;
};

}  // namespace tovik::test
