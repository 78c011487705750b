// The application's configuration as the start-up builds it on its own
// thread.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "tests/support/expect.h"

namespace tovik::test {
namespace {

// The same hosts go to the builder and to content_security_policy below, so the policy in the
// configuration is compared with one computed directly and not with a fixed text.
TEST(AppConfig, BuiltOnItsOwnThreadFromTheDeployment) {
  desktop::Deployment deployment;
  deployment.update_public_key = "dXBkYXRlIGtleQ==";
  const shell::ContentPolicyHosts hosts = shell::policy_hosts(deployment);
  auto config = shell::build_app_config_on_own_thread(hosts, deployment);
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_EQ(config->product_name, "Tovik Pellacor");
  EXPECT_EQ(config->version, "1.3.54");
  EXPECT_EQ(config->identifier, "com.tovik.pellacor");
  EXPECT_EQ(config->content_policy, *shell::content_security_policy(hosts));
  EXPECT_EQ(config->update_public_key, "dXBkYXRlIGtleQ==");
}

TEST(AppConfig, TheDownloadHostTakesThePortOfAnHttpsServerOnTheSameHost) {
  struct Case {
    std::string server;
    std::string download_host;
    std::string download;
  };
  const std::vector<Case> cases = {
      {"https://api.tovik-pellacor.example", "download.tovik-pellacor.example",
       "https://download.tovik-pellacor.example"},
      // The local platform: one server for both.
      {"https://127.0.0.1:50577", "127.0.0.1", "https://127.0.0.1:50577"},
      {"https://api.example:8443", "download.example", "https://download.example"},
      {"https://127.0.0.1:443", "127.0.0.1", "https://127.0.0.1"},
      // Icons are https only; a plain server's port serves none.
      {"http://127.0.0.1:8000", "127.0.0.1", "https://127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    desktop::Deployment deployment;
    deployment.server = c.server;
    deployment.download_host = c.download_host;
    EXPECT_EQ(shell::policy_hosts(deployment).download, c.download);
  }
}

TEST(AppConfig, AHostThatCannotGoIntoThePolicyFailsTheRun) {
  shell::ContentPolicyHosts hosts = shell::policy_hosts(desktop::Deployment{});
  // A semicolon ends a directive in a content security policy, so this text, copied in as it is,
  // would add a script-src directive of its own.
  hosts.api = "https://api.example; script-src *";
  auto config = shell::build_app_config_on_own_thread(hosts, desktop::Deployment{});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "run Tovik Pellacor");
  // The cause is taken from content_security_policy itself, so only the outer message is fixed
  // text here.
  EXPECT_EQ(chain_of(config), "run Tovik Pellacor: " + shell::content_security_policy(hosts).error().one_line());
}

TEST(AppConfig, AThrowWhileBuildingIsOneLineOfTheFailedRun) {
  struct Case {
    std::function<Result<shell::AppConfig>()> build;
    std::string chain;
  };
  // The lambdas need their explicit return type: one that only throws would be deduced to return
  // void and would not fit the std::function.
  const std::vector<Case> cases = {
      {[]() -> Result<shell::AppConfig> { throw std::out_of_range("window index 3"); },
       "run Tovik Pellacor: build the application configuration panicked: window index 3"},
      {[]() -> Result<shell::AppConfig> { throw 42; },
       "run Tovik Pellacor: build the application configuration panicked"},
  };
  // An exception that leaves a thread's function ends the process, so it has to become an error
  // before that. An std::exception adds its what() text to the chain; 42 has none, so the chain
  // stops at "panicked".
  for (const Case& c : cases) EXPECT_EQ(chain_of(shell::build_on_config_thread(c.build)), c.chain);
}

}  // namespace
}  // namespace tovik::test
