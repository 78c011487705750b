// Reading tool and component packages: zip archives of stored and deflate
// entries (minizip for the archive's structure, zlib for inflating).
//
// Entry names are the raw bytes the archive holds, with their length, so a
// NUL inside a name stays visible to the safe-name rule. Each entry is
// inflated by us from its raw bytes: the output never runs past the size
// the archive declares (an entry that would inflate to more is refused
// after at most one byte too many, so a small package cannot fill the
// disk), an entry that ends early is refused, and the CRC-32 of the whole
// content is compared once it has been read. minizip alone would cut an
// over-long entry silently and skip the CRC of a short one.
//
// An archive handle is for one thread at a time; `reopen` gives another
// thread its own handle on the same file and entry list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::desktop {

// The zip reader's own texts.
inline constexpr char kZipEntryNotFound[] = "specified file not found in archive";
inline constexpr char kZipNotAnArchive[] = "invalid Zip archive: could not find central directory end";
inline constexpr char kZipBadChecksum[] = "invalid Zip archive: invalid checksum";
inline constexpr char kZipEntryTooLong[] = "invalid Zip archive: entry inflates past its declared size";
inline constexpr char kZipEntryTooShort[] = "invalid Zip archive: entry ends before its declared size";
inline constexpr char kZipBadDeflate[] = "invalid Zip archive: corrupt deflate stream";
inline constexpr char kZipUnsupportedMethod[] = "unsupported Zip archive: compression method not supported";
inline constexpr char kZipEncrypted[] = "unsupported Zip archive: encrypted file";

struct ZipEntry {
  std::string name;  // raw bytes, exactly as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;  // declared uncompressed size
  // Where the entry's record lies in the central directory.
  uint64_t directory_offset = 0;
  uint64_t index = 0;
};

class ZipArchive {
 public:
  // Reads the central directory. A file that cannot be opened gives the
  // system's error; a file that is no zip archive kZipNotAnArchive (so is
  // an archive without entries: minizip finds no directory at offset 0).
  static Result<ZipArchive> open(const std::filesystem::path& path);
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // A second handle on the same file sharing this entry list.
  Result<ZipArchive> reopen() const;

  // In archive order.
  const std::vector<ZipEntry>& entries() const { return *entries_; }
  // The first entry whose name is exactly these bytes; null when none.
  const ZipEntry* find(std::string_view name) const;

  // Streams the entry's content to `sink` in pieces of at most 256 KiB; a
  // failure of the sink ends the read with its error. Errors above, or an
  // "invalid Zip archive: ..." text when its record cannot be read.
  Status read(const ZipEntry& entry, const std::function<Status(std::string_view)>& sink) const;
  // The whole content of the entry named exactly `name` (kZipEntryNotFound).
  Result<std::string> read_whole(std::string_view name) const;

 private:
  struct Handle;
  ZipArchive(std::filesystem::path path, std::unique_ptr<Handle> handle,
             std::shared_ptr<const std::vector<ZipEntry>> entries);

  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
  std::shared_ptr<const std::vector<ZipEntry>> entries_;
};

// The error came from an entry that inflates past its declared size.
bool is_entry_too_long(const Error& error);

}  // namespace tovik::desktop
