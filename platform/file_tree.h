// File and folder operations for walking, copying, hashing, counting and
// removing trees of files (the storage migration, the storage usage and the
// uninstaller's clean-up).
//
// Windows: attributes read with FILE_FLAG_OPEN_REPARSE_POINT, where a
// junction or symbolic link is a reparse point; MoveFileExW without
// MOVEFILE_COPY_ALLOWED; CopyFileExW. POSIX: lstat, where a symbolic link
// is a link; FIFOs, sockets and devices are `kOther`, and every open here
// uses O_NOFOLLOW and O_NONBLOCK and then checks for a regular file, so a
// tree walk can never block on a FIFO or follow a link swapped in at the
// last moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/file_ops.h"

namespace tovik::platform {

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;  // a file's length
};

// The entry itself (a link is reported as a link). The system error on
// failure.
Result<EntryInfo> entry_info(const std::filesystem::path& path);
// The entry a link leads to ("can its metadata be read", following links).
Result<EntryInfo> followed_entry_info(const std::filesystem::path& path);

// The file object a path reaches, links followed. Two paths of one identity
// name the same folder or file however they are written: through a link,
// a bind mount or another share. POSIX: device and inode; Windows: the
// volume serial number and the file ID.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t object = 0;
  bool operator==(const FileIdentity&) const = default;
};
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Names in the folder, in the system's listing order, without "." and "..".
Result<std::vector<std::string>> list_folder(const std::filesystem::path& path);

// Moves a file or folder within one file system; never copies. Fails with
// EXDEV (Windows: ERROR_NOT_SAME_DEVICE) across file systems. A target
// folder is replaced only when it is empty.
Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes an empty folder.
Status remove_empty_folder(const std::filesystem::path& path);

// Copies a regular file's content to `to` (replacing it), handing every
// piece read to `on_piece` before it is written; keeps the permission bits
// and the modification time. Reads in pieces of at most 1 MiB. A source that
// is not a regular file fails without being read.
Status copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::function<void(std::string_view)>& on_piece);

// Reads a regular file in pieces of at most 1 MiB into one buffer, until a
// read returns nothing. The file is opened without blocking and checked on
// the opened descriptor, so a FIFO or a device swapped in at the last
// moment fails as `read_file` says instead of being waited on; a link as the
// last component fails unless `links` follows it.
Status read_file_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_piece,
                        Links links = Links::kRefuse);

// A regular file held open for reading, opened and checked as
// read_file_pieces opens and checks it. What is read from it, and a program
// started from it (ProcessLaunch::executable), is this one file, however
// its name is changed meanwhile. Windows: the handle, opened without
// FILE_SHARE_WRITE and FILE_SHARE_DELETE. Move-only.
class OpenedFile {
 public:
  static Result<OpenedFile> open(const std::filesystem::path& path, Links links = Links::kRefuse);
  // From its start, in pieces of at most 1 MiB, as read_file_pieces reads.
  Status read_pieces(const std::function<void(std::string_view)>& on_piece) const;

 private:
  friend struct ProcessStarter;
  Fd fd_;
};

// An open folder whose entries are examined, listed, opened and removed by
// name relative to it, never through their paths again: a folder swapped
// for a link after it was examined is not entered, and nothing outside the
// tree is reached through a link. Move-only; closed by its destructor.
//
// Windows: a directory handle (FILE_FLAG_BACKUP_SEMANTICS with
// FILE_FLAG_OPEN_REPARSE_POINT), entries opened relative to it and deleted
// through their own handles. POSIX: a descriptor opened with O_DIRECTORY
// and O_NOFOLLOW, and fstatat, openat and unlinkat on it.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at `path`; a link as its last component fails (POSIX:
  // ENOTDIR or ELOOP), links above it are followed.
  static Result<Folder> open(const std::filesystem::path& path);
  // The same, following a link as the last component too.
  static Result<Folder> open_followed(const std::filesystem::path& path);

  // A folder entry; a link there fails instead of being followed.
  Result<Folder> open_child(std::string_view name) const;
  // The entry itself (a link is reported as a link).
  Result<EntryInfo> child_info(std::string_view name) const;
  // Names in the system's listing order, without "." and "..".
  Result<std::vector<std::string>> list() const;
  // Deletes a file or a link (the link itself, never its target), or with
  // `folder` an empty folder. The system error on failure. Windows: clears
  // the entry's read-only attribute first, which would refuse the deletion.
  Status remove_child(std::string_view name, bool folder) const;
  // Lets this folder's own entries be deleted. Windows: nothing. POSIX: an
  // entry's own mode never stops its deletion, the write permission of the
  // folder that holds it does, so this adds the owner's write permission
  // when it is missing.
  Status allow_removing_entries() const;

 private:
  explicit Folder(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// Flushes everything written to the file system that holds `path` to disk.
Status flush_file_system(const std::filesystem::path& path);

// Folders that hold the system and may never hold a storage root, as
// written; a trailing "*" stands for any name that begins with the text
// before it. Windows: the values of WINDIR, ProgramFiles and
// ProgramFiles(x86) that are set.
std::vector<std::string> system_folders();

}  // namespace tovik::platform
