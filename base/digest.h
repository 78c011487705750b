// SHA-256 of bytes, the one digest of the system, as lowercase hexadecimal
// text. Files are hashed by storage/file_digest.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace tovik
