// The Ed25519 key that signs the platform's tool and component releases.
// The desktop holds its public half (the deployment's release key).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tovik::localserver {

class ReleaseKey {
 public:
  ~ReleaseKey();
  ReleaseKey(ReleaseKey&&) noexcept;
  ReleaseKey& operator=(ReleaseKey&&) noexcept;

  static Result<ReleaseKey> generate();
  // A PEM private key as `save` writes it.
  static Result<ReleaseKey> load(const std::filesystem::path& pem_file);
  // 0600, written atomically.
  Status save(const std::filesystem::path& pem_file) const;

  // The raw 32-byte public key, and its standard Base64 text.
  std::string public_key() const;
  std::string public_key_base64() const;
  // The raw 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // Base64 of the signature over the manifest's canonical text, as the
  // platform signs releases.
  std::string sign_manifest(const nlohmann::json& manifest) const;

 private:
  struct Key;
  explicit ReleaseKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace tovik::localserver
