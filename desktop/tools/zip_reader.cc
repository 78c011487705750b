/*
 * Lists a zip archive's entries once at opening and later streams single entries out of it,
 * checking size and checksum itself. open walks the central directory and keeps each entry's
 * position there; read jumps to that position, takes the raw bytes from minizip, inflates them
 * where needed and passes them to the sink. The entry list is shared between reopened archives,
 * while the minizip handle and the two buffers belong to one archive and are reused by each read.
 */
#include "desktop/tools/zip_reader.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <unzip.h>
#include <zlib.h>

#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = size_t{256} * 1024;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kEncryptedFlag = 1;

Error invalid(std::string_view what) { return Error("invalid Zip archive: " + std::string(what)); }

// Closes the entry opened for reading on every way out.
struct OpenEntry {
  unzFile file;
  ~OpenEntry() { unzCloseCurrentFile(file); }
};

// The flag keeps inflateEnd away from a stream that inflateInit2 did not set up.
struct Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

}  // namespace

// The buffers live as long as the handle, so a piece given to a sink is valid only during that
// call. A sink must not read from the same archive, since that would overwrite the buffers and
// move minizip's current entry.
struct ZipArchive::Handle {
  unzFile file = nullptr;
  std::vector<char> in = std::vector<char>(kPiece);
  std::vector<char> out = std::vector<char>(kPiece);
  ~Handle() {
    if (file) unzClose(file);
  }
};

ZipArchive::ZipArchive(fs::path path, std::unique_ptr<Handle> handle,
                       std::shared_ptr<const std::vector<ZipEntry>> entries)
    : path_(std::move(path)), handle_(std::move(handle)), entries_(std::move(entries)) {}
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&& other) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept = default;

Result<ZipArchive> ZipArchive::open(const fs::path& path) {
  // minizip reports a failed open only as a null handle, so the file is looked up first to give
  // the system's own error for a missing path.
  auto info = platform::followed_entry_info(path);
  TOVIK_TRY(info);
  if (info->kind == platform::EntryKind::kFolder) return system_error(std::make_error_code(std::errc::is_a_directory));
  auto handle = std::make_unique<Handle>();
  handle->file = unzOpen64(path.c_str());
  if (!handle->file) return Error(kZipNotAnArchive);

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(handle->file, &global) != UNZ_OK) return Error(kZipNotAnArchive);
  auto entries = std::make_shared<std::vector<ZipEntry>>();
  if (global.number_entry != 0) {
    int step = unzGoToFirstFile(handle->file);
    while (step == UNZ_OK) {
      unz_file_info64 file_info{};
      // The first call gives the name's length and the second fills the name, which is sized to
      // exactly that many bytes.
      if (unzGetCurrentFileInfo64(handle->file, &file_info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return invalid("could not read a central directory record");
      }
      ZipEntry entry;
      entry.name.resize(file_info.size_filename);
      if (unzGetCurrentFileInfo64(handle->file, &file_info, entry.name.data(), static_cast<uLong>(entry.name.size()),
                                  nullptr, 0, nullptr, 0) != UNZ_OK) {
        return invalid("could not read a central directory record");
      }
      entry.method = static_cast<uint16_t>(file_info.compression_method);
      entry.flags = static_cast<uint16_t>(file_info.flag);
      entry.crc32 = static_cast<uint32_t>(file_info.crc);
      entry.compressed_size = file_info.compressed_size;
      entry.size = file_info.uncompressed_size;
      // The saved position lets read go straight to the entry without walking the directory again.
      unz64_file_pos pos{};
      if (unzGetFilePos64(handle->file, &pos) != UNZ_OK) return invalid("could not read a central directory record");
      entry.directory_offset = pos.pos_in_zip_directory;
      entry.index = pos.num_of_file;
      entries->push_back(std::move(entry));
      step = unzGoToNextFile(handle->file);
    }
    // The loop also stops when a step fails, and this test tells a damaged directory from its
    // regular end. Without it a cut list would pass as complete.
    if (step != UNZ_END_OF_LIST_OF_FILE) return invalid("could not read a central directory record");
  }
  return ZipArchive(path, std::move(handle), std::move(entries));
}

// The directory is not read again, so the saved positions fit only while the path still holds the
// same file. The file is looked up only after a failed open, to prefer the system's error over the
// archive one.
Result<ZipArchive> ZipArchive::reopen() const {
  auto handle = std::make_unique<Handle>();
  handle->file = unzOpen64(path_.c_str());
  if (!handle->file) {
    auto info = platform::followed_entry_info(path_);
    TOVIK_TRY(info);
    return Error(kZipNotAnArchive);
  }
  return ZipArchive(path_, std::move(handle), entries_);
}

const ZipEntry* ZipArchive::find(std::string_view name) const {
  for (const ZipEntry& entry : *entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

Status ZipArchive::read(const ZipEntry& entry, const std::function<Status(std::string_view)>& sink) const {
  if (entry.flags & kEncryptedFlag) return Error(kZipEncrypted);
  if (entry.method != kStored && entry.method != kDeflated) return Error(kZipUnsupportedMethod);
  unzFile file = handle_->file;
  const unz64_file_pos pos{entry.directory_offset, entry.index};
  if (unzGoToFilePos64(file, &pos) != UNZ_OK) return invalid("could not find the entry");
  int method = 0;
  int level = 0;
  // The last argument asks for raw data: minizip then hands out the compressed bytes as stored and
  // leaves inflating and the CRC to the code below.
  if (unzOpenCurrentFile2(file, &method, &level, 1) != UNZ_OK) return invalid("could not read a local file header");
  OpenEntry open_entry{file};

  char* in = handle_->in.data();
  char* out = handle_->out.data();
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  auto read_raw = [&]() -> Result<size_t> {
    int n = unzReadCurrentFile(file, in, static_cast<unsigned>(kPiece));
    if (n < 0) return invalid("could not read entry data");
    return static_cast<size_t>(n);
  };
  // Hands a piece on, up to the entry's declared size and never past it.
  auto deliver = [&](const char* data, size_t n) -> Status {
    // The subtraction cannot wrap, because produced never passes entry.size. With a declared size
    // of 10 and 8 bytes produced, a piece of 3 is cut to 2, which still reach the sink before the
    // error.
    const bool too_long = n > entry.size - produced;
    if (too_long) n = static_cast<size_t>(entry.size - produced);
    produced += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    if (n > 0) TOVIK_TRY(sink(std::string_view(data, n)));
    if (too_long) return Error(kZipEntryTooLong);
    return {};
  };

  if (entry.method == kStored) {
    for (;;) {
      auto n = read_raw();
      TOVIK_TRY(n);
      if (*n == 0) break;
      TOVIK_TRY(deliver(in, *n));
    }
  } else {
    Inflater inflater;
    // Negative window bits select a bare deflate stream, as zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) return Error("inflateInit2 failed");
    inflater.ready = true;
    z_stream& zs = inflater.stream;
    bool ended = false;
    while (!ended) {
      auto n = read_raw();
      TOVIK_TRY(n);
      if (*n == 0) break;
      zs.next_in = reinterpret_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(*n);
      // One input piece can fill the output many times, so inflating goes on while input is left
      // or the output came back full, as zlib may then hold more.
      do {
        // Room for one byte past the declared size, which shows an entry
        // that inflates to more without inflating any further.
        const uint64_t left = entry.size - produced;
        // With 100 bytes left the room is 101, and with 0 left it is 1, so inflate can still reach
        // the end marker of an entry that is already complete.
        const size_t room = left >= kPiece ? kPiece : static_cast<size_t>(left) + 1;
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Error(kZipBadDeflate);
        const size_t got = room - zs.avail_out;
        if (got > 0) TOVIK_TRY(deliver(out, got));
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        // No progress was possible with this input, which is no error yet: the outer loop fetches
        // the next piece.
        if (rc == Z_BUF_ERROR && got == 0) break;
      } while (zs.avail_in > 0 || zs.avail_out == 0);
    }
    // The input ran out before the deflate end marker. If all declared bytes came out
    // nevertheless, the stream itself is damaged, not short.
    if (!ended) return Error(produced < entry.size ? kZipEntryTooShort : kZipBadDeflate);
  }
  if (produced < entry.size) return Error(kZipEntryTooShort);
  // The sink has had the whole content by now, so a caller must treat it as unconfirmed until read
  // succeeds.
  if (static_cast<uint32_t>(crc) != entry.crc32) return Error(kZipBadChecksum);
  return {};
}

Result<std::string> ZipArchive::read_whole(std::string_view name) const {
  const ZipEntry* entry = find(name);
  if (!entry) return Error(kZipEntryNotFound);
  std::string content;
  // The gathered text is returned only if the read succeeds, so callers never see a partial entry.
  TOVIK_TRY(read(*entry, [&](std::string_view piece) -> Status {
    content.append(piece);
    return {};
  }));
  return content;
}

bool is_entry_too_long(const Error& error) {
  // The whole chain is searched, so the error is still recognised after context was added around
  // it.
  return std::any_of(error.chain().begin(), error.chain().end(),
                     [](const Error::Link& link) { return link.message == kZipEntryTooLong; });
}

}  // namespace tovik::desktop
