// Proof that a release manifest (a tool's or a shared component's) was
// signed with the platform's release key, before any of its fields is
// trusted.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

// Replaces the deployment's release key; read at every verification, so a
// changed value takes effect at the next one.
inline constexpr const char* kReleaseKeyVariable = "TOVIK_RELEASE_PUBLIC_KEY_B64";

// Checks `signature` (standard Base64 of 64 bytes) over the canonical text
// of `manifest` (compact, members in byte order of their keys, as parsed:
// white space and member order of the received bytes do not matter).
//
// The key: TOVIK_RELEASE_PUBLIC_KEY_B64 when it is set and valid UTF-8,
// with white space at both ends trimmed; otherwise `built_in_key` (the
// deployment's). A set variable that does not decode to a key is an error;
// it never falls back to the built-in key.
//
// The first failure ends the check; its outermost message is one of, in
// the order of checking:
//  - the Base64 decoder's message for the key text, then for the signature
//    ("Invalid symbol ...", "Invalid input length: ...", "Invalid last
//    symbol ...", "Invalid padding");
//  - "invalid release public key" (not 32 bytes, an empty variable too);
//  - "signature error: Cannot decompress Edwards point" (no curve point);
//  - "signature error" (the signature is not 64 bytes);
//  - "serialize canonical release manifest" over the writer's message (a
//    value with no faithful JSON text; never for a parsed manifest);
//  - "signature error: Cannot use scalar with high-bit set" (S not below
//    the group order);
//  - "signature error: Verification equation was not satisfied".
// Blocks only on the computation; no state is kept between calls.
Status verify_release_signature(const json::Json& manifest, std::string_view signature, std::string_view built_in_key);

}  // namespace tovik::desktop
