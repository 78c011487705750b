// Whom the agent's HTTPS trusts: the CA file of the installation's
// deployment.json, which packaging (or the local run) writes beside both
// programs. The desktop reads the whole file (desktop/app/deployment.h);
// the agent needs only its "ca_file", so that its diagnostics uploads
// reach a platform whose certificate the system's roots do not vouch for.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tovik::agent {

// "ca_file" of the deployment file `path`, relative to its folder, or ""
// when the file is absent or names none (the system's roots). A file that
// is not a JSON object, or whose "ca_file" is not text, is "read
// deployment configuration {path}" over what is wrong, as the desktop
// reports it: an agent that fell back to other roots would trust another
// platform than the desktop does.
Result<std::string> deployment_ca_file(const std::filesystem::path& path);

// deployment_ca_file of deployment.json beside the running program.
Result<std::string> installation_ca_file();

}  // namespace tovik::agent
