/*
 * Answers three separate yes-or-no questions about Ed25519 input: whether a key's y has an x on
 * the curve, whether a signature's scalar is in range, and whether the signature fits the message.
 * The first two are worked out here with OpenSSL big numbers, while the third is left to OpenSSL's
 * own verification. A wrong size or a failed allocation also gives false. The functions share no
 * state except OpenSSL's per-thread error queue, which is cleared after failed curve arithmetic or
 * verification.
 */
#include "base/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tovik::ed25519 {

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn from_le(const unsigned char* bytes, size_t size) { return Bn(BN_lebin2bn(bytes, static_cast<int>(size), nullptr)); }

// BN_hex2bn allocates the number itself when it is handed a null pointer, and the returned Bn
// takes ownership of it.
Bn from_hex(const char* hex) {
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, hex) == 0) return nullptr;
  return Bn(bn);
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// 2^255 - 19, d = -121665/121666 mod p and (p - 1) / 2, all big-endian hex.
constexpr const char* kP = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* kD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
constexpr const char* kHalfPMinus1 = "3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6";
// The group order L, also big-endian hex: the exclusive upper bound for a signature's scalar.
constexpr const char* kL = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";

}  // namespace

// Solves the curve equation for x^2 and asks whether a root exists, without computing x.
bool decompresses(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return false;
  std::array<unsigned char, kPublicKeySize> y_bytes{};
  std::copy_n(bytes_of(public_key), kPublicKeySize, y_bytes.begin());
  // Left in place, the bit would count as 2^255, which is 19 mod p, and a different y would be
  // tested.
  y_bytes[31] &= 0x7f;  // the sign of x

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = from_hex(kP), d = from_hex(kD), half = from_hex(kHalfPMinus1);
  Bn y = from_le(y_bytes.data(), y_bytes.size());
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), legendre(BN_new());
  if (!ctx || !p || !d || !half || !y || !y2 || !u || !v || !x2 || !legendre) return false;

  // The chain stops at the first failed step, so no later one works on an unset operand. v holds d
  // y^2, then the sum, then its inverse.
  const bool ok = BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&                     // y mod p
                  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&                  // y^2
                  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) &&  // y^2 - 1
                  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
                  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) &&  // d y^2 + 1
                  // d is no square mod p, so d y^2 + 1 is never 0 and has an inverse.
                  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
                  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  // Zero is the square of 0 but would fail the criterion below, since its power is 0 and not 1. A
  // key with y = 1 ends here, because y^2 - 1 is 0.
  if (BN_is_zero(x2.get())) return true;
  // Euler's criterion: a square iff x2^((p-1)/2) = 1.
  if (!BN_mod_exp(legendre.get(), x2.get(), half.get(), p.get(), ctx.get())) {
    ERR_clear_error();
    return false;
  }
  // For a non-square the power is p - 1, so comparing with 1 settles it.
  return BN_is_one(legendre.get());
}

bool scalar_is_canonical(std::string_view signature) {
  if (signature.size() != kSignatureSize) return false;
  Bn s = from_le(bytes_of(signature) + 32, 32);
  Bn l = from_hex(kL);
  if (!s || !l) return false;
  // S = L is already refused. S and S + L act alike on a point of order L, so the bound leaves one
  // encoding per scalar.
  return BN_cmp(s.get(), l.get()) < 0;
}

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named and the message goes in whole. Only 1 means a
  // match: OpenSSL may return a negative value for other failures, which would read as true
  // without the comparison.
  bool good =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
  // A failed verification leaves its reason in the thread's error queue,
  // where a later, unrelated OpenSSL call would find it.
  if (!good) ERR_clear_error();
  return good;
}

}  // namespace tovik::ed25519
