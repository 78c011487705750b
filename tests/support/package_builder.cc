/*
 * Signs a manifest by passing it to the test signer's key.
 */
#include "tests/support/package_builder.h"

namespace tovik::test {

std::string sign_manifest(const TestSigner& signer, const nlohmann::json& manifest) {
  return signer.key().sign_manifest(manifest);
}

}  // namespace tovik::test
