/*
 * Seals bytes with AES-256-GCM under a per-user key file and opens them again. Both entry points
 * load the key from disk on each call into a Key that wipes itself, and only sealing may create
 * the file. The sealing and opening helpers share one blob layout and must feed the cipher the
 * same additional data in the same order, the label and then the version byte, or the tag check
 * fails. Helpers report failure as a bool or a Status, and the entry points put their fixed text
 * on top.
 */
#include "platform/protect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_fd.h"
#include "platform/private_dir.h"

namespace tovik::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
constexpr char kKeyName[] = "data-protection.key";
// Bound to every blob so that a key used for anything else never opens ours.
constexpr std::string_view kLabel = "TovikPellacor data protection";

// Wiping in the destructor covers every return path, including a failed read that filled only part
// of the buffer.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Status read_key(const std::filesystem::path& path, Key& key) {
  // Without O_NONBLOCK a FIFO put in the key's place would block here, and
  // with it every start and every seal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno_error(errno).context("open " + path.string());
  struct stat st {};
  // Checking the open descriptor rather than the path ties the checks to the file read below, even
  // if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno).context("inspect " + path.string());
  // One group or other permission bit is enough to refuse the file: 0600 & 077 is 0, but 0640 &
  // 077 is 040.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Error("data-protection key is not a private file of this user: " + path.string());
  }
  if (st.st_size != static_cast<off_t>(kKeySize))
    return Error("data-protection key has the wrong size: " + path.string());
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno).context("read " + path.string());
    // End of file this early means the file shrank after fstat reported 32 bytes.
    if (n == 0) return Error("data-protection key has the wrong size: " + path.string());
    got += static_cast<size_t>(n);
  }
  return {};
}

// Writes a fresh key to a private temporary file and publishes it with
// link(2), which never replaces an existing name: when several processes
// race here, the first link wins and every other process reads that key.
// A reader never sees a key half written, since the name appears only once
// the file is complete.
Status create_key(const std::filesystem::path& dir, const std::filesystem::path& path) {
  Key fresh;
  if (RAND_bytes(fresh.bytes, kKeySize) != 1) return Error("random source failed");
  std::string temp = (dir / ".data-protection.key.XXXXXX").string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return errno_error(errno).context("create " + temp);
  Status written = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(fresh.bytes), kKeySize));
  if (written) written = fsync_fd(fd.get());
  // Closed before the link so that a late write error still keeps the key from being published.
  if (written) written = fd.close();
  // EEXIST counts as success: another process published first, this key is dropped with its
  // temporary name, and load_key reads the winner's.
  if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = errno_error(errno).context("create " + path.string());
  }
  ::unlink(temp.c_str());
  if (!written) return std::move(written).error().context("write " + temp);
  return fsync_dir(dir);
}

Status load_key(bool create, Key& key) {
  auto dir = user_private_dir(create);
  TOVIK_TRY(dir);
  const std::filesystem::path path = *dir / kKeyName;
  Status read = read_key(path, key);
  // Only a missing file leads to creation. A key with the wrong size, owner or mode is reported as
  // it is, because blobs sealed under it would not open with a new one.
  if (read || !create || !read.error().has_code(std::errc::no_such_file_or_directory)) return read;
  TOVIK_TRY(create_key(*dir, path));
  // Read back from the file instead of using the key just generated, which may have lost the race.
  return read_key(path, key);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* bytes_of(std::string& s, size_t offset) { return reinterpret_cast<unsigned char*>(s.data()) + offset; }
const unsigned char* bytes_of(std::string_view s, size_t offset) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

// EVP takes int lengths; long inputs go through in pieces.
template <class Update>
bool update_in_pieces(std::string_view in, unsigned char* out, Update update) {
  size_t done = 0;
  while (done < in.size()) {
    // With a 32-bit int a piece is at most 1073741823 bytes, so a 3 GiB input takes three full
    // pieces and a last one of 3 bytes.
    int piece = static_cast<int>(std::min<size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    if (!update(out + done, &written, bytes_of(in, done), piece) || written != piece) return false;
    done += static_cast<size_t>(piece);
  }
  return true;
}

bool seal(const Key& key, std::string_view plain, std::string& blob) {
  // Five plain bytes give a 34-byte blob: version at 0, nonce at 1 to 12, ciphertext at 13 to 17,
  // tag at 18 to 33.
  blob.assign(1 + kNonceSize + plain.size() + kTagSize, '\0');
  blob[0] = static_cast<char>(kVersion);
  unsigned char* nonce = bytes_of(blob, 1);
  // A fresh nonce for each blob is essential, since GCM loses its protection when one key repeats
  // a nonce.
  if (RAND_bytes(nonce, kNonceSize) != 1) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1) return false;
  // A null output pointer marks the input as additional data: authenticated, but not encrypted or
  // stored by this call.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(kLabel, 0), static_cast<int>(kLabel.size())) != 1)
    return false;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(blob, 0), 1) != 1) return false;
  if (!update_in_pieces(plain, bytes_of(blob, 1 + kNonceSize),
                        [&](unsigned char* o, int* w, const unsigned char* i, int l) {
                          return EVP_EncryptUpdate(ctx.get(), o, w, i, l) == 1;
                        })) {
    return false;
  }
  // GCM has no padding, so the final step must add no bytes; it completes the tag, which can be
  // fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes_of(blob, 1 + kNonceSize + plain.size()), &n) != 1 || n != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes_of(blob, blob.size() - kTagSize)) == 1;
}

bool open(const Key& key, std::string_view blob, std::string& plain) {
  // The shortest valid blob is 29 bytes, an empty text; checking this first keeps the subtraction
  // below from wrapping around.
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion) return false;
  const size_t length = blob.size() - 1 - kNonceSize - kTagSize;
  plain.assign(length, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, bytes_of(blob, 1)) != 1)
    return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(kLabel, 0), static_cast<int>(kLabel.size())) != 1)
    return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(blob, 0), 1) != 1) return false;
  if (!update_in_pieces(blob.substr(1 + kNonceSize, length), bytes_of(plain, 0),
                        [&](unsigned char* o, int* w, const unsigned char* i, int l) {
                          return EVP_DecryptUpdate(ctx.get(), o, w, i, l) == 1;
                        })) {
    return false;
  }
  // Copied because the control call takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return false;
  // The tag is compared here, so plain holds unverified bytes until this returns true.
  return EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain, length), &n) == 1;
}

void wipe(std::string& s) {
  // Cleansed before clear(), which only resets the length and would leave the bytes in the buffer.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::string> protect_data(std::string_view bytes) {
  constexpr const char* kFailed = "CryptProtectData failed";
  Key key;
  Status loaded = load_key(true, key);
  if (!loaded) return std::move(loaded).error().context(kFailed);
  std::string blob;
  if (!seal(key, bytes, blob)) return Error(kFailed);
  return blob;
}

Result<std::string> unprotect_data(std::string_view blob) {
  constexpr const char* kFailed = "CryptUnprotectData failed";
  Key key;
  // Never creates a key: a new one could not open a blob sealed earlier.
  Status loaded = load_key(false, key);
  if (!loaded) return std::move(loaded).error().context(kFailed);
  std::string plain;
  if (!open(key, blob, plain)) {
    // Whatever was decrypted before the tag check failed is not to be trusted
    // or kept.
    wipe(plain);
    return Error(kFailed);
  }
  return plain;
}

}  // namespace tovik::platform
