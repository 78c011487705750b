// The web view's trust in the deployment's own certificate. The desktop's
// HTTP client takes the deployment's CA file as its roots; the web view
// loads the page's images (tool and product icons) itself, so it must
// accept the same server. It accepts exactly the certificate in that file,
// for the deployment's server and download host only: any other host, and
// any other certificate on these hosts, still meets the usual checks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/error.h"
#include "desktop/app/deployment.h"

namespace tovik::shell {

struct CertificateTrust {
  // A PEM file whose first certificate is the one the hosts present; empty:
  // nothing beyond the system's roots.
  std::filesystem::path file;
  std::vector<std::string> hosts;
};

// The deployment's CA file for the host names of its server and its
// download host.
CertificateTrust certificate_trust(const desktop::Deployment& deployment);

// Makes `context` accept the file's certificate for each host. A file that
// cannot be read or holds no certificate is "trust the deployment's
// certificate {file}" over why, which the start-up makes fatal: icons that
// silently failed to load would hide a wrong deployment.
Status trust_certificate(WebKitWebContext* context, const CertificateTrust& trust);

}  // namespace tovik::shell
