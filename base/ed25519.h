// Ed25519 signature checks (RFC 8032) through OpenSSL 3, with the checks
// OpenSSL does not tell apart: its verification answers only yes or no,
// while callers name why a signature failed (a key that is no curve point,
// a scalar that is not canonical, a mismatch). Each check stands alone and
// takes raw bytes; callers check the sizes first.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovik::ed25519 {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// Whether a 32-byte public key decompresses to a point of the curve: its
// low 255 bits, little-endian, are y (taken mod p = 2^255 - 19), and
// x^2 = (y^2 - 1) / (d y^2 + 1) must be a square mod p. The sign bit only
// chooses between x and -x, so it never makes a key invalid.
bool decompresses(std::string_view public_key);

// Whether the scalar S of a 64-byte signature (its last 32 bytes,
// little-endian) is below the group order L = 2^252 +
// 27742317777372353535851937790883648493, as RFC 8032 requires.
bool scalar_is_canonical(std::string_view signature);

// The verification equation through OpenSSL (EVP_DigestVerify). Keys of
// small order are not refused by an extra test. False as well when OpenSSL
// cannot run the check at all (out of memory).
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tovik::ed25519
