#include "platform/file_ops.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_fd.h"

namespace tovik::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return {};
}

Status fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  return fsync_fd(fd.get());
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errno_error(errno);
  TOVIK_TRY(write_all(fd.get(), bytes));
  TOVIK_TRY(fsync_fd(fd.get()));
  return fd.close();
}

Status replace_file_write_through(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return errno_error(errno);
  return fsync_dir(target.parent_path());
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return errno_error(errno);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  return read_all(fd.get());
}

Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tovik::platform
