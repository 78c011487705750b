#include "tests/support/test_signer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/base64.h"

namespace tovik::test {

struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("test signer: no key");
  size_t size = 32;
  public_key_.resize(size);
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(public_key_.data()), &size) != 1 ||
      size != 32) {
    throw std::runtime_error("test signer: no public key");
  }
}

TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_base64() const { return base64_encode(public_key_); }

std::string TestSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != 64) {
    throw std::runtime_error("test signer: signing failed");
  }
  return signature;
}

std::string TestSigner::sign_base64(std::string_view message) const { return base64_encode(sign(message)); }

}  // namespace tovik::test
