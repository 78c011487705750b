// Each test owns its world: a fresh folder removed afterwards, and
// environment variables restored when the test ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::test {

class TempDir {
 public:
  TempDir();
  // A folder inside `base` (for a second file system, such as /dev/shm).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  // Sets (or, with no value, unsets) the variable until the end of scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the file-creation mask until the end of scope, so a test sees the
// modes the program gives new files under the usual 022, not its runner's.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// The permission bits of the entry itself (a link is not followed), or -1.
int mode_of(const std::filesystem::path& path);

// Every entry below `root` that is not open to its user only (a folder
// 0700, anything else 0600), as "path mode" lines, in order; the content
// of the folders in `sealed` (which are themselves checked) is not walked.
std::vector<std::string> not_user_only(const std::filesystem::path& root,
                                       const std::vector<std::filesystem::path>& sealed = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A socket file whose server is gone, as a killed server leaves it behind.
void make_stale_socket(const std::filesystem::path& path);

}  // namespace tovik::test
