// Sealing secrets for the current user.
//
// Windows: CryptProtectData / CryptUnprotectData with the user's own
// data-protection key (CRYPTPROTECT_UI_FORBIDDEN, no entropy).
// POSIX: AES-256-GCM under a 32-byte key kept in
// <local application-data folder>/TovikPellacor-user/data-protection.key,
// a 0600 file of this user inside a 0700 folder. The key is made on the
// first seal; processes racing there all end up with the one key that was
// published first. Blob: version byte 1, 12-byte random nonce, ciphertext,
// 16-byte tag; the version byte is authenticated too.
//
// Errors carry only the texts below, outermost. When the key file cannot be
// used, the system error of that step (never key bytes) lies beneath; a
// blob that does not open has no cause at all.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

// "CryptProtectData failed".
Result<std::string> protect_data(std::string_view bytes);
// "CryptUnprotectData failed": a damaged blob, another user's, or no key.
Result<std::string> unprotect_data(std::string_view blob);

}  // namespace tovik::platform
