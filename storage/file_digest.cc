/*
 * Hashes a file piece by piece, so the whole content is never gathered in one string here.
 */
#include "storage/file_digest.h"

#include "platform/file_tree.h"

namespace tovik::storage {

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  Sha256 h;
  // A failed read returns before finish, so the digest of a partly read file never gets out.
  TOVIK_TRY(platform::read_file_pieces(
      path, [&](std::string_view piece) { h.update(piece); }, platform::Links::kFollow));
  return h.finish();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto digest = sha256_file(path);
  TOVIK_TRY(digest);
  return to_hex(*digest);
}

Result<std::string> sha256_file_hex(const platform::OpenedFile& file) {
  Sha256 h;
  TOVIK_TRY(file.read_pieces([&](std::string_view piece) { h.update(piece); }));
  return to_hex(h.finish());
}

}  // namespace tovik::storage
