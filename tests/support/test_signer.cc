/*
 * Makes a fresh key pair for each signer and gives its public key and signatures as raw bytes or
 * Base64.
 */
#include "tests/support/test_signer.h"

#include <stdexcept>

#include "base/base64.h"

namespace tovik::test {
namespace {

localserver::ReleaseKey generated_key() {
  auto key = localserver::ReleaseKey::generate();
  if (!key) throw std::runtime_error("test signer: no key");
  return std::move(key).value();
}

}  // namespace

// public_key_ is computed from key_, so key_ must stay declared first in the class.
TestSigner::TestSigner() : key_(generated_key()), public_key_(key_.public_key()) {}

std::string TestSigner::public_key_base64() const { return base64_encode(public_key_); }

std::string TestSigner::sign(std::string_view message) const { return key_.sign(message); }

std::string TestSigner::sign_base64(std::string_view message) const { return base64_encode(sign(message)); }

}  // namespace tovik::test
