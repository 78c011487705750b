// The safe-name rule on any name from an archive: what it lets through can
// never leave the folder it is joined to, and is its own safe form.
#include <cctype>
#include <string>

#include "desktop/tools/safe_name.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  auto safe = desktop::safe_relative_path(input);
  if (!safe) return 0;
  const std::string& path = *safe;
  TOVIK_FUZZ_CHECK(path.find('\0') == std::string::npos, input, path);
  TOVIK_FUZZ_CHECK(path.find('\\') == std::string::npos, input, path);
  TOVIK_FUZZ_CHECK(path.empty() || (path.front() != '/' && path.back() != '/'), input, path);
  const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  TOVIK_FUZZ_CHECK(!drive, input, path);
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    TOVIK_FUZZ_CHECK(!part.empty() && part != "." && part != "..", input, path);
    start = end + 1;
  }
  auto again = desktop::safe_relative_path(path);
  TOVIK_FUZZ_CHECK(static_cast<bool>(again) && *again == path, input, path);
  return 0;
}
