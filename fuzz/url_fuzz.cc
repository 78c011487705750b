// The URL parser on any text: never a crash, and a URL it accepts reads
// back from its own text as the same URL, part by part.
#include <string>

#include "base/url.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  auto url = parse_url(input);
  if (!url) return 0;
  const std::string text = url->text();
  auto again = parse_url(text);
  TOVIK_FUZZ_CHECK(static_cast<bool>(again), input, text);
  TOVIK_FUZZ_CHECK(again->text() == text, input, text);
  TOVIK_FUZZ_CHECK(again->scheme == url->scheme && again->username == url->username &&
                       again->password == url->password && again->host == url->host && again->port == url->port &&
                       again->path == url->path && again->query == url->query && again->fragment == url->fragment,
                   input, text);
  return 0;
}
