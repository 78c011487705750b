// The server's TLS certificate: self-signed, for "localhost" and 127.0.0.1,
// with a P-256 key. The desktop trusts it as its one CA file.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tovik::localserver {

struct TlsFiles {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// Writes cert.pem (0600, the root to trust) and key.pem (0600) into
// `folder`, valid from an hour ago for `days`.
Result<TlsFiles> make_certificate(const std::filesystem::path& folder, int days);

}  // namespace tovik::localserver
