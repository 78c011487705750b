/*
 * Gives tests temporary folders, scoped changes to the environment and file mask, and helpers that
 * check permissions and read, write or prepare files. The scoped types save the old state in the
 * constructor and put it back in the destructor, so nested scopes unwind in reverse order.
 * Environment and mask belong to the whole process, so other threads see the change too.
 */
#include "tests/support/temp_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovik::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask keeps the setuid, setgid and sticky bits too, so a folder with mode 01700 does not
  // pass as 0700.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> not_user_only(const std::filesystem::path& root,
                                       const std::vector<std::filesystem::path>& sealed) {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    entries.push_back(it->path());
    // The entry is already recorded, so only its content is skipped. Paths are compared as
    // spelled: a sealed path must begin with root exactly as the caller wrote it.
    if (std::find(sealed.begin(), sealed.end(), it->path()) != sealed.end()) it.disable_recursion_pending();
  }
  std::sort(entries.begin(), entries.end());
  for (const std::filesystem::path& entry : entries) {
    const int mode = mode_of(entry);
    // The link itself is judged, so a link to a folder does not count as a folder.
    const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(entry));
    if (mode != (folder ? 0700 : 0600)) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      out.push_back(std::filesystem::relative(entry, root).string() + " " + octal);
    }
  }
  return out;
}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "tovik-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them and could reach a folder
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, as setenv may invalidate the pointer. A variable set to empty is kept apart
  // from an unset one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void make_stale_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null, hence >= and not >.
  if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // Closing does not remove the socket file, which stays with no listener behind it.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path.string());
}

}  // namespace tovik::test
