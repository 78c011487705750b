// The strict JSON reader on any bytes: never a crash, and what it accepts
// is UTF-8 and comes back the same through the canonical writer.
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  auto value = json::parse(input);
  if (!value) return 0;
  TOVIK_FUZZ_CHECK(is_valid_utf8(input), input);
  const std::string once = json::canonical(*value);
  auto again = json::parse(once);
  TOVIK_FUZZ_CHECK(static_cast<bool>(again), input, once);
  TOVIK_FUZZ_CHECK(json::canonical(*again) == once, input, once);
  return 0;
}
