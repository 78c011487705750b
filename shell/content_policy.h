// The content security policy every response of the program's own scheme
// carries: by default only the program's own origin; connections also to
// the platform's API, its download host and the local platform; frames
// also from the API host, the local platform and outside web hosts; images
// also from the download host, `asset:` and `data:`; styles from the own
// origin and inline.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/deployment.h"

namespace tovik::shell {

// Origins ("https://host[:port]") the policy names besides the page's own.
struct ContentPolicyHosts {
  std::string api;
  std::string download;
  std::string local_platform = "http://127.0.0.1:8010";
  std::vector<std::string> web_frames;
};

// The deployment's API and download hosts, and the platform's two web
// sites. The download host takes the server's port when it is the API
// host.
ContentPolicyHosts policy_hosts(const desktop::Deployment& deployment);

// The policy's text. An origin that is not "http" or "https", a host name
// and an optional port fails: the text goes into a header, and a space or
// ";" there would add sources or directives.
Result<std::string> content_security_policy(const ContentPolicyHosts& hosts);

}  // namespace tovik::shell
