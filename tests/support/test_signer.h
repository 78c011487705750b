// An Ed25519 key pair made at test time, so no test depends on a key from
// anywhere else. It signs as the local platform signs releases.
#pragma once

#include <string>
#include <string_view>

#include "localserver/release_key.h"

namespace tovik::test {

class TestSigner {
 public:
  TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The raw 32-byte public key, and its standard Base64 text.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_base64() const;
  // The raw 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  std::string sign_base64(std::string_view message) const;
  const localserver::ReleaseKey& key() const { return key_; }

 private:
  localserver::ReleaseKey key_;
  std::string public_key_;
};

}  // namespace tovik::test
