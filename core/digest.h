// SHA-256, the one digest of the system, as lowercase hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovik {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental SHA-256 (OpenSSL, with the CPU's SHA instructions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_hex(const uint8_t* data, size_t size);
std::string to_hex(const Sha256Digest& digest);

std::string sha256_hex(std::string_view bytes);

// Streams the file through one 1 MiB buffer; a link is followed. Errors are
// the system's own error of the open or of a read, without added context;
// anything but a regular file fails after the open without being read or
// waited on: a folder as reading it would ("Is a directory (os error 21)"),
// a FIFO, socket or device with "not a regular file".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

}  // namespace tovik
