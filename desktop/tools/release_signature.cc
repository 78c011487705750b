/*
 * Verifies an Ed25519 signature over the canonical JSON of a manifest. The key is chosen and
 * decoded first, then the signature is decoded, and the sizes and the curve point are checked
 * before the message is built and the equation is tested. A caller gets success only when each of
 * these steps has passed.
 */
#include "desktop/tools/release_signature.h"

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "platform/paths.h"

namespace tovik::desktop {

namespace {

Result<std::string> release_key(std::string_view built_in_key) {
  const std::optional<std::string> value = platform::get_env(kReleaseKeyVariable);
  if (value && is_valid_utf8(*value)) return base64_decode(trim_unicode(*value));
  return base64_decode(built_in_key);
}

}  // namespace

Status verify_release_signature(const json::Json& manifest, std::string_view signature, std::string_view built_in_key) {
  auto key = release_key(built_in_key);
  TOVIK_TRY(key);
  auto signature_bytes = base64_decode(signature);
  TOVIK_TRY(signature_bytes);
  if (key->size() != ed25519::kPublicKeySize) return Error("invalid release public key");
  if (!ed25519::decompresses(*key)) return Error("signature error: Cannot decompress Edwards point");
  if (signature_bytes->size() != ed25519::kSignatureSize) return Error("signature error");
  auto message = json::canonical_exact(manifest);
  if (!message) return std::move(message).error().context("serialize canonical release manifest");
  // The equation alone would also hold for S plus the group order, so without this test one
  // signature could have a second accepted encoding.
  if (!ed25519::scalar_is_canonical(*signature_bytes)) {
    return Error("signature error: Cannot use scalar with high-bit set");
  }
  if (!ed25519::verify(*key, *message, *signature_bytes)) {
    return Error("signature error: Verification equation was not satisfied");
  }
  return {};
}

}  // namespace tovik::desktop
