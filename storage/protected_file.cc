/*
 * Seals bytes, encodes them as Base64 and writes them atomically; reading undoes the steps in
 * reverse order.
 */
#include "storage/protected_file.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "platform/protect.h"
#include "storage/atomic_file.h"

namespace tovik::storage {

void wipe_secret(std::string& bytes) {
  // OPENSSL_cleanse is not optimised away as a plain memset may be. It must come before clear,
  // which sets the size to zero.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

Status write_protected_bytes(const std::filesystem::path& path, std::string_view plain) {
  auto blob = platform::protect_data(plain);
  TOVIK_TRY(blob);
  return write_file_atomic(path, base64_encode(*blob));
}

Result<std::string> read_protected_bytes(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  TOVIK_TRY(text);
  auto blob = base64_decode(*text);
  if (!blob) return std::move(blob).error().context("decode protected data");
  return platform::unprotect_data(*blob);
}

}  // namespace tovik::storage
