// The application's configuration: what the program is called, its version
// and identifier, its window, its content security policy and the key its
// updates are signed with. Built once at start-up, on a thread of its own
// with an 8 MiB stack (the Windows default of 1 MiB is too little for it
// there, and the program's start must behave the same on every system).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "desktop/app/deployment.h"
#include "shell/content_policy.h"

namespace tovik::shell {

inline constexpr char kProductName[] = "Tovik Pellacor";
inline constexpr char kAppId[] = "com.tovik.pellacor";
inline constexpr size_t kConfigThreadStack = size_t{8} << 20;
// The two fatal forms of the start: up to the state and its threads, and
// the application itself.
inline constexpr char kInitializeFailed[] = "initialize Tovik Pellacor";
inline constexpr char kRunFailed[] = "run Tovik Pellacor";

struct AppConfig {
  std::string product_name = kProductName;
  std::string version = TOVIK_VERSION;
  std::string identifier = kAppId;
  // The header every response of the program's scheme carries.
  std::string content_policy;
  // Standard Base64 of the minisign public-key text updates are checked
  // with.
  std::string update_public_key;
};

// The configuration for these policy hosts and this deployment. A host that
// is not an http(s) origin fails (content_security_policy).
Result<AppConfig> build_app_config(const ContentPolicyHosts& hosts, const desktop::Deployment& deployment);

// build_app_config on a thread with an 8 MiB stack, waited for. A thread
// that cannot be started is "initialize Tovik Pellacor" over the reason of
// its start; a configuration that cannot be built is "run Tovik Pellacor"
// over why, and anything thrown while building is "run Tovik Pellacor:
// build the application configuration panicked: " and what was thrown.
Result<AppConfig> build_app_config_on_own_thread(const ContentPolicyHosts& hosts,
                                                 const desktop::Deployment& deployment);

// The same for any way of building it.
Result<AppConfig> build_on_config_thread(const std::function<Result<AppConfig>()>& build);

}  // namespace tovik::shell
