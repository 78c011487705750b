/*
 * Reads minisign key and signature texts and checks a signature against bytes held in memory. Both
 * parsers split the text with lines_of, insist on an exact line count and decode the Base64 fields
 * to fixed lengths, which keeps the fixed-offset slicing in bounds. verify_minisign then compares
 * key ids, chooses the raw bytes or their digest as the message and checks two Ed25519 signatures
 * with the same key.
 */
#include "desktop/update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/ed25519.h"

namespace tovik::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines without their ends; a final line feed ends the last line
// rather than opening an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. A text ending in two line feeds yields an
  // extra empty line, which counts towards the line totals the parsers demand.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> decode_line(std::string_view line, size_t size, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return std::move(bytes).error().context(std::string(what) + " is not Base64");
  if (bytes->size() != size) {
    return Error(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, expected " +
                 std::to_string(size));
  }
  return std::move(*bytes);
}

std::array<uint8_t, 8> key_id_of(std::string_view bytes) {
  // Reads 8 bytes unconditionally; callers pass slices of data whose length decode_line has
  // checked.
  std::array<uint8_t, 8> id{};
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), id.size(), id.begin());
  return id;
}

Result<std::string> blake2b512(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // BLAKE2b-512 produces 64 bytes, exactly this buffer, so the final call can write straight into
  // it.
  std::string out(64, '\0');
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 || size != 64) {
    return Error("BLAKE2b-512 is not available");
  }
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2) return Error("a minisign public key has two lines");
  if (!lines[0].starts_with(kUntrusted)) return Error("the public key's first line is no untrusted comment");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, so the id starts at offset 2 and the
  // key at 10.
  auto bytes = decode_line(lines[1], 42, "the public key");
  TOVIK_TRY(bytes);
  if (bytes->substr(0, 2) != "Ed") return Error("the public key is not an Ed25519 key");
  return MinisignPublicKey{key_id_of(std::string_view(*bytes).substr(2, 8)), bytes->substr(10)};
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return Error("a minisign signature has four lines");
  if (!lines[0].starts_with(kUntrusted)) return Error("the signature's first line is no untrusted comment");
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  auto signature = decode_line(lines[1], 74, "the signature");
  TOVIK_TRY(signature);
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Error("unknown signature algorithm");
  if (!lines[2].starts_with(kTrusted)) return Error("the signature's third line is no trusted comment");
  auto global = decode_line(lines[3], 64, "the global signature");
  TOVIK_TRY(global);
  MinisignSignature out;
  out.prehashed = algorithm == "ED";
  out.key_id = key_id_of(std::string_view(*signature).substr(2, 8));
  out.signature = signature->substr(10);
  // The prefix is cut off because the global signature covers the comment's text alone.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  out.global_signature = std::move(*global);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view bytes) {
  // The id is only a label that gives a clearer error; the proof rests on the signature checks
  // below.
  if (key.key_id != signature.key_id) return Error("the signature was made with another key");
  std::string digest;
  if (signature.prehashed) {
    auto hashed = blake2b512(bytes);
    TOVIK_TRY(hashed);
    digest = std::move(*hashed);
  }
  // A view of digest or of the caller's bytes; digest is declared outside the branch so that the
  // view stays valid.
  const std::string_view message = signature.prehashed ? std::string_view(digest) : bytes;
  if (!ed25519::verify(key.key, message, signature.signature)) return Error("signature does not match the file");
  // The 64 raw signature bytes are followed directly by the comment, with no separator.
  const std::string global_message = signature.signature + signature.trusted_comment;
  if (!ed25519::verify(key.key, global_message, signature.global_signature)) {
    return Error("global signature does not match the trusted comment");
  }
  return {};
}

}  // namespace tovik::desktop
