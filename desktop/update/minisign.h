// minisign public keys and signatures, and their verification (OpenSSL's
// Ed25519 and BLAKE2b-512). Both signature forms are accepted: the legacy
// "Ed", an Ed25519 signature over the file's bytes, and the prehashed
// "ED", over the BLAKE2b-512 digest of those bytes. The global signature
// covers the signature and the trusted comment, so a comment changed after
// signing fails as a forged file does. Base64 is decoded strictly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::desktop {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::string key;  // 32 bytes
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false: the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::string signature;         // 64 bytes
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes
};

// The key text: an "untrusted comment: " line, then the Base64 of "Ed", the
// 8-byte key id and the 32-byte key (an optional final line feed; CR LF
// line ends are read as LF).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The signature text: an "untrusted comment: " line, the Base64 of the
// algorithm ("Ed" or "ED"), the key id and the 64-byte signature, a
// "trusted comment: " line and the Base64 of the 64-byte global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Errors: "the signature was made with another key" (key ids differ),
// "signature does not match the file", "global signature does not match
// the trusted comment".
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view bytes);

}  // namespace tovik::desktop
