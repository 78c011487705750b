#include "tests/support/package_builder.h"

#include "base/json/writer.h"

namespace tovik::test {

std::string sign_manifest(const TestSigner& signer, const nlohmann::json& manifest) {
  return signer.sign_base64(json::canonical(manifest));
}

}  // namespace tovik::test
