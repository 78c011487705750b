#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>

#include "base/digest.h"

namespace tovik {

std::string uuid_v4_simple() {
  std::array<uint8_t, 16> b{};
  // The system's random source failing leaves nothing safe to go on with.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return to_hex(b.data(), b.size());
}

std::string uuid_v4() {
  std::string s = uuid_v4_simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace tovik
