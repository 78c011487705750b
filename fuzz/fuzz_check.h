// A property a fuzz input broke: prints it with the input and aborts, so
// libFuzzer keeps the input as a crash and the run fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovik::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  if (!detail.empty()) std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tovik::fuzz

#define TOVIK_FUZZ_CHECK(cond, input, ...)                                       \
  do {                                                                           \
    if (!(cond)) ::tovik::fuzz::broken(#cond, input __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
