// An Ed25519 key pair made at test time (OpenSSL), so no test depends on a
// key from anywhere else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tovik::test {

class TestSigner {
 public:
  TestSigner();
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The raw 32-byte public key, and its standard Base64 text.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_base64() const;
  // The raw 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

}  // namespace tovik::test
