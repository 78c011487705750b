/*
 * Examines, lists, copies and removes entries of file trees, either by path or relative to an open
 * folder. The Folder methods check that a name is a single entry and then hand it to an *at call
 * on the held descriptor, so renaming or swapping the folder's path does not redirect them. Both
 * ways share the helpers that classify a stat result, open a folder and read its names. File
 * contents pass through a heap buffer in pieces, each given to the caller's function.
 */
#include "platform/file_tree.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_fd.h"

namespace tovik::platform {
namespace {

// Too large for the stack of a small thread, so the buffers of this size are allocated on the
// heap.
constexpr size_t kPiece = 1 << 20;

// FIFOs, sockets and devices match no branch and keep the default kOther. Only regular files get a
// size; the others report 0.
EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
    info.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kLink;
  }
  return info;
}

// `buffer` must hold kPiece bytes. A result of 0 is the end of the file, while a short piece is
// not.
Result<size_t> read_piece(int fd, char* buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, kPiece);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Takes over `fd` in every case: once fdopendir succeeds the DIR owns it and closedir closes it,
// otherwise it is closed here. Callers must not close it again.
Result<std::vector<std::string>> read_names(int fd) {
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
  if (!dir) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return errno_error(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Names relative to a folder must be single entries of it.
Status check_name(std::string_view name) {
  // A slash could lead below or out of the folder, and ".." to its parent. A NUL byte would end
  // the C string early, so that "a", NUL, "b" would act on "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return errno_error(EINVAL);
  }
  return {};
}

// AT_FDCWD as `dir_fd` resolves a relative path from the current folder. The caller owns the
// descriptor returned.
Result<int> open_folder_at(int dir_fd, const char* path, bool follow) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno_error(errno);
  return fd;
}

}  // namespace

Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Folder::Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

// The folder held so far is closed before the other's handle is taken over, and the source is left
// at -1 so that its destructor closes nothing. Without the self check, assigning a folder to
// itself would close it.
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
  auto fd = open_folder_at(AT_FDCWD, path.c_str(), false);
  TOVIK_TRY(fd);
  return Folder(*fd);
}

Result<Folder> Folder::open_followed(const std::filesystem::path& path) {
  auto fd = open_folder_at(AT_FDCWD, path.c_str(), true);
  TOVIK_TRY(fd);
  return Folder(*fd);
}

Result<Folder> Folder::open_child(std::string_view name) const {
  TOVIK_TRY(check_name(name));
  // A string_view need not end in a NUL byte, so the name is copied to get a C string.
  auto fd = open_folder_at(static_cast<int>(handle_), std::string(name).c_str(), false);
  TOVIK_TRY(fd);
  return Folder(*fd);
}

Result<EntryInfo> Folder::child_info(std::string_view name) const {
  TOVIK_TRY(check_name(name));
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno_error(errno);
  }
  return info_of(st);
}

Result<std::vector<std::string>> Folder::list() const {
  // The listing reads from a descriptor of its own, from the start.
  int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return read_names(fd);
}

Status Folder::remove_child(std::string_view name, bool folder) const {
  TOVIK_TRY(check_name(name));
  // Without AT_REMOVEDIR a folder is refused, and with it anything but a folder is, so a wrong
  // `folder` fails instead of deleting the other kind.
  if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return errno_error(errno);
  }
  return {};
}

Status Folder::allow_removing_entries() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno_error(errno);
  if ((st.st_mode & S_IWUSR) != 0) return {};
  // The remaining mode bits are kept: 0555 becomes 0755.
  if (::fchmod(static_cast<int>(handle_), (st.st_mode & 07777) | S_IWUSR) != 0) return errno_error(errno);
  return {};
}

Result<EntryInfo> entry_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error(errno);
  return info_of(st);
}

Result<EntryInfo> followed_entry_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error(errno);
  return info_of(st);
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error(errno);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
  auto fd = open_folder_at(AT_FDCWD, path.c_str(), false);
  TOVIK_TRY(fd);
  // read_names closes the descriptor, so it is not wrapped in an Fd here.
  return read_names(*fd);
}

Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return {};
}

Status remove_empty_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return errno_error(errno);
  return {};
}

// A failure midway leaves `to` truncated or partly written, and pieces already handed to
// `on_piece` are not taken back. The caller has to discard both.
Status copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::function<void(std::string_view)>& on_piece) {
  struct stat st {};
  auto in = open_regular_file(from, st);
  TOVIK_TRY(in);
  // A new file starts as 0600, so nobody else can open it while it is incomplete; the source's
  // mode comes at the end. The link and FIFO precautions are those of the source.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!out) return errno_error(errno);
  struct stat out_st {};
  if (::fstat(out.get(), &out_st) != 0) return errno_error(errno);
  if (!S_ISREG(out_st.st_mode)) return Error("not a regular file");
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (;;) {
    auto n = read_piece(in->get(), buffer.get());
    TOVIK_TRY(n);
    if (*n == 0) break;
    std::string_view piece(buffer.get(), *n);
    on_piece(piece);
    TOVIK_TRY(write_all(out.get(), piece));
  }
  // Set after the last write, because writing can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno_error(errno);
  // These are the source's times from before it was read. They too must follow the writes, each of
  // which would move the modification time to now.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return errno_error(errno);
  return out.close();
}

Status read_file_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_piece,
                        Links links) {
  auto file = OpenedFile::open(path, links);
  TOVIK_TRY(file);
  return file->read_pieces(on_piece);
}

Result<OpenedFile> OpenedFile::open(const std::filesystem::path& path, Links links) {
  struct stat st {};
  auto fd = open_regular_file(path, st, links == Links::kFollow);
  TOVIK_TRY(fd);
  OpenedFile file;
  file.fd_ = std::move(*fd);
  return file;
}

// pread takes the offset as an argument and leaves the descriptor's own position alone, so every
// call starts at byte 0 and the method can be const.
Status OpenedFile::read_pieces(const std::function<void(std::string_view)>& on_piece) const {
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd_.get(), buffer.get(), kPiece, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return {};
    offset += n;
    on_piece(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
}

// syncfs needs just some open descriptor on the file system, so `path` may be a folder or a file.
Status flush_file_system(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno_error(errno);
  if (::syncfs(fd.get()) != 0) return errno_error(errno);
  return {};
}

std::vector<std::string> system_folders() {
  return {"/usr", "/etc", "/bin", "/sbin", "/lib*", "/boot", "/dev", "/proc", "/sys", "/run", "/var"};
}

}  // namespace tovik::platform
