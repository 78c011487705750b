// Strict Base64: what it accepts is the one canonical text of its bytes, and
// any bytes come back from their own encoding.
#include <string>

#include "base/base64.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  if (auto bytes = base64_decode(input)) TOVIK_FUZZ_CHECK(base64_encode(*bytes) == input, input);
  const std::string encoded = base64_encode(input);
  auto back = base64_decode(encoded);
  TOVIK_FUZZ_CHECK(static_cast<bool>(back) && *back == input, input, encoded);
  return 0;
}
