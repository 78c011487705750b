// Tool and component packages made at test time (the local server's
// package writer), and release signatures made with the test's own key.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "localserver/package_writer.h"
#include "tests/support/test_signer.h"

namespace tovik::test {

using localserver::build_zip;
using localserver::component_manifest;
using localserver::component_package;
using localserver::file_digests_of;
using localserver::module_manifest;
using localserver::PackageFiles;
using localserver::sha256_of;
using localserver::tool_package;
using localserver::ZipItem;

// Base64 of the signature over the manifest's canonical text, as the
// platform signs releases.
std::string sign_manifest(const TestSigner& signer, const nlohmann::json& manifest);

}  // namespace tovik::test
