/*
 * Holds an Ed25519 private key and signs with it through OpenSSL. generate() and load() hand back
 * a key or an Error, and save() writes the PEM form that load() reads. sign() and public_key()
 * return raw bytes and throw when OpenSSL fails, and the Base64 forms build on them. A manifest is
 * signed over its canonical JSON text, so a verifier must produce that same text first.
 */
#include "localserver/release_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "base/base64.h"
#include "base/json/writer.h"
#include "storage/atomic_file.h"

namespace tovik::localserver {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a Key whose making or reading failed can
// still be destroyed.
struct ReleaseKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseKey::ReleaseKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defaulted here, where Key is complete, because unique_ptr cannot delete an incomplete type.
ReleaseKey::~ReleaseKey() = default;
ReleaseKey::ReleaseKey(ReleaseKey&&) noexcept = default;
ReleaseKey& ReleaseKey::operator=(ReleaseKey&&) noexcept = default;

Result<ReleaseKey> ReleaseKey::generate() {
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key->pkey) return Error("make the release signing key");
  return ReleaseKey(std::move(key));
}

Result<ReleaseKey> ReleaseKey::load(const std::filesystem::path& pem_file) {
  auto text = storage::read_text_file(pem_file);
  if (!text) return std::move(text).error().context("read the release signing key");
  // The BIO reads straight from the buffer of `text` without copying it, so `text` must outlive
  // it.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  auto key = std::make_unique<Key>();
  key->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // Another kind of key, such as RSA, parses as PEM too; it is refused because the 32- and 64-byte
  // sizes below hold for Ed25519.
  if (!key->pkey || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
    return Error("read the release signing key " + pem_file.string() + ": not an Ed25519 private key in PEM");
  }
  return ReleaseKey(std::move(key));
}

Status ReleaseKey::save(const std::filesystem::path& pem_file) const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Error("write the release signing key as PEM");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into memory the BIO owns, so the bytes are copied before it is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return storage::write_file_atomic(pem_file, pem);
}

std::string ReleaseKey::public_key() const {
  std::string raw(32, '\0');
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 || size != 32) {
    throw std::runtime_error("release key: no public key");
  }
  return raw;
}

std::string ReleaseKey::public_key_base64() const { return base64_encode(public_key()); }

std::string ReleaseKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t size = signature.size();
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
  // through the one-shot call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != 64) {
    throw std::runtime_error("release key: signing failed");
  }
  return signature;
}

std::string ReleaseKey::sign_manifest(const nlohmann::json& manifest) const {
  return base64_encode(sign(json::canonical(manifest)));
}

}  // namespace tovik::localserver
