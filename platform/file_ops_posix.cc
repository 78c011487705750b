/*
 * Reads, writes, creates and replaces files through raw POSIX calls, handing errno back in a
 * Status or Result. A durable replacement is a chain: the bytes go to a new temporary file that is
 * flushed, a rename puts that file over the target, and a flush of the parent folder makes the
 * rename itself last. Reads, writes and flushes cut short by a signal are tried again. Descriptors
 * sit in an Fd, so early returns release them, while successful writes close explicitly to learn
 * of a late error.
 */
#include "platform/file_ops.h"

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_fd.h"

namespace tovik::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

// One write may accept only part of the bytes, so each pass drops the accepted front: of 10 bytes
// with 4 taken, 6 remain for the next call. Empty input succeeds without a system call. After an
// error, whatever earlier passes wrote stays in the file.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Nothing accepted and no error: trying again would loop for ever.
    if (n == 0) return Error("failed to write whole buffer");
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

// A name made or renamed is part of the folder's own data, so it is sure to survive a power loss
// only after the folder is flushed. The empty path, which parent_path() gives for a bare file
// name, stands for the current folder.
Status fsync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  return fsync_fd(fd.get());
}

namespace {

// O_EXCL refuses any existing name, a link included, even a dangling one.
Status write_new(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno_error(errno);
  TOVIK_TRY(write_all(fd.get(), bytes));
  if (flush) TOVIK_TRY(fsync_fd(fd.get()));
  // Some file systems report a failed write only on close, so its result is the result of the
  // whole call.
  return fd.close();
}

}  // namespace

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, true);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, false);
}

// Four random bytes become eight lower-case digits, high half first: the byte 0x3a gives "3a".
std::string random_name_part() {
  unsigned char bytes[4];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The system's random source failing leaves nothing safe to go on with.
    if (n < 0) std::abort();
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Works from the top down: for a/b/c it makes a, then a/b, then a/b/c. Folders made before a
// failure stay. An empty path has no parts and succeeds with nothing made.
Status create_folders(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // An existing name is normal for the upper parts, and also when another process makes the
    // folder first. It must still be a folder; stat follows links, so a link to a folder will do.
    if (errno != EEXIST) return errno_error(errno);
    if (::stat(prefix.c_str(), &st) != 0) return errno_error(errno);
    if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
  }
  return {};
}

// An error does not prove that the target is unchanged: the flush can fail after the rename has
// already replaced it.
Status replace_file_write_through(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return errno_error(errno);
  return fsync_dir(target.parent_path());
}

Status remove_file(const std::filesystem::path& path) {
  // ENOTDIR means that something above the name is not a folder, so the file cannot exist; like
  // ENOENT it counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return errno_error(errno);
}

Status write_and_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
                         ReplaceStep* failed) {
  ReplaceStep step = ReplaceStep::kWrite;
  Status done = write_file_synced(temp, bytes);
  if (done) {
    step = ReplaceStep::kReplace;
    done = replace_file_write_through(temp, target);
  }
  if (done) return {};
  // When the write fails because `temp` already exists, that file is somebody else's and stays.
  // After other failures it is removed; if only the folder flush failed, the rename has already
  // taken it away, which remove_file accepts.
  if (!(step == ReplaceStep::kWrite && done.error().has_code(std::errc::file_exists))) (void)remove_file(temp);
  if (failed) *failed = step;
  return done;
}

// Opening a FIFO for reading would wait for a writer without O_NONBLOCK. The kind is checked on
// the open descriptor, so the name cannot change between check and use. `st` is filled for the
// caller, which may need the mode and times.
Result<Fd> open_regular_file(const std::filesystem::path& path, struct stat& st, bool follow) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) return errno_error(errno);
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);  // as reading it would say
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, Links links, size_t limit) {
  struct stat st {};
  auto fd = open_regular_file(path, st, links == Links::kFollow);
  TOVIK_TRY(fd);
  return read_all(fd->get(), limit);
}

// Stops at the end of input or at `limit`, whichever comes first, and a cut is not reported. With
// a limit of 100000 the first read asks for 65536 bytes and, if filled, the second for 34464.
Result<std::string> read_all(int fd, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint that saves reallocations; the loop still reads to the end if the
    // file grows or shrinks.
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  }
  char buffer[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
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

namespace tovik::platform {

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, Mode mode) {
  const int how = mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  // O_NONBLOCK: a FIFO in the file's place fails (ENXIO without a reader)
  // or is refused below instead of holding the caller.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | how, 0666));
  if (!fd) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  // Non-blocking mode was wanted only for the open, so it is taken off while the other flags,
  // O_APPEND among them, are kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error(errno);
  return OutputFile(std::move(fd));
}

Status OutputFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Status OutputFile::close() { return fd_.close(); }

}  // namespace tovik::platform
