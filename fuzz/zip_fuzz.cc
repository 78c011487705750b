// The zip reader on any file: never a crash or a hang, and no entry gives
// more bytes than it declares.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/tools/zip_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

// The reader takes a path: one file per process, rewritten for each input.
const std::string& scratch_file() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/tovik-zip-fuzz-" + std::to_string(::getpid()) + ".zip";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  {
    std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  auto archive = desktop::ZipArchive::open(scratch_file());
  if (!archive) return 0;
  for (const desktop::ZipEntry& entry : archive->entries()) {
    uint64_t got = 0;
    (void)archive->read(entry, [&](std::string_view piece) -> Status {
      got += piece.size();
      TOVIK_FUZZ_CHECK(got <= entry.size, input, entry.name);
      return {};
    });
  }
  return 0;
}
