/*
 * Assembles the configuration and can run that work on a separate thread with a larger stack. The
 * builder's result or exception is carried back to the waiting caller as a Result.
 */
#include "shell/app_config.h"

#include <exception>
#include <optional>

#include "platform/thread.h"

namespace tovik::shell {

namespace {
constexpr char kConfigPanicked[] = "build the application configuration panicked";
}  // namespace

Result<AppConfig> build_app_config(const ContentPolicyHosts& hosts, const desktop::Deployment& deployment) {
  AppConfig config;
  auto policy = content_security_policy(hosts);
  TOVIK_TRY(policy);
  config.content_policy = std::move(*policy);
  config.update_public_key = deployment.update_public_key;
  return config;
}

Result<AppConfig> build_app_config_on_own_thread(const ContentPolicyHosts& hosts,
                                                 const desktop::Deployment& deployment) {
  return build_on_config_thread([&] { return build_app_config(hosts, deployment); });
}

Result<AppConfig> build_on_config_thread(const std::function<Result<AppConfig>()>& build) {
  std::optional<Result<AppConfig>> built;
  auto ran = platform::run_on_thread_with_stack(kConfigThreadStack, [&] {
    // Both handlers store an Error, so built is filled however the builder ends.
    try {
      built.emplace(build());
    } catch (const std::exception& e) {
      built.emplace(Error(std::string(kConfigPanicked) + ": " + e.what()));
    } catch (...) {
      built.emplace(Error(std::string(kConfigPanicked)));
    }
  });
  // Checked first, because built is still empty when the thread did not start. Below, one star
  // opens the optional and the second opens the Result.
  if (!ran) return std::move(ran).error().context(kInitializeFailed);
  if (!*built) return std::move(*built).error().context(kRunFailed);
  return std::move(**built);
}

}  // namespace tovik::shell
