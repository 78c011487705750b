// The catalogue's icons against the local platform, as a person sees them:
// the server's own certificate is trusted for the deployment's hosts, so
// a card shows its tool's icon; an icon on a host the deployment does not
// name stays refused and its card shows the tool's letter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/app/deployment.h"
#include "tests/shell/web/page_world.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;

constexpr char kHello[] = ".tool-card[data-module-id='tovik-sample-hello']";
constexpr char kGreeter[] = ".tool-card[data-module-id='tovik-sample-greeter']";

// The expression that holds once the card's icon image has been drawn from
// its file.
std::string icon_loaded(const std::string& card) {
  return "(() => { const img = document.querySelector(" + js_string(card + " img.tool-icon") +
         "); return !!img && img.complete && img.naturalWidth > 0; })()";
}

// Rewrites the server's catalogue: the tool's icon address gets `host`.
void move_icon(const fs::path& releases, const std::string& module_id, const std::string& host) {
  nlohmann::json catalogue;
  {
    std::ifstream in(releases);
    catalogue = nlohmann::json::parse(in);
  }
  for (nlohmann::json& tool : catalogue["tools"]) {
    if (tool["module_id"] != module_id) continue;
    std::string url = tool["icon_url"];
    const std::string from = "https://127.0.0.1:";
    ASSERT_TRUE(url.starts_with(from)) << url;
    tool["icon_url"] = "https://" + host + ":" + url.substr(from.size());
  }
  std::ofstream(releases) << catalogue.dump();
}

TEST(ToolIcons, CardsShowIconsFromTheDeploymentsOwnServerOnly) {
  TempDir dir;
  LocalServerRun run(dir / "server");
  ASSERT_TRUE(run.start());
  const std::string email = run.console_value("account");
  const std::string password = run.console_value("password");
  ASSERT_FALSE(password.empty());
  // The greeter's icon moves to "localhost": the same server, whose
  // certificate even names it, but a host the deployment does not.
  const fs::path releases = run.server().files().releases();
  run.stop();
  move_icon(releases, "tovik-sample-greeter", "localhost");
  ASSERT_TRUE(run.start());

  // The deployment as the local run writes it and the program reads it.
  const fs::path file = dir / "program" / "deployment.json";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(localserver::write_deployment(file, run.server().base_url(), run.server().release_public_key(),
                                            run.server().files().cert()));
  auto deployment = desktop::read_deployment(file);
  ASSERT_TRUE(deployment) << deployment.error().one_line();
  ASSERT_EQ(deployment->ca_file, run.server().files().cert());

  PageWorld::Options options;
  options.own_server = true;
  PageWorld page(options);
  page.deployment() = *deployment;
  page.open();
  ASSERT_TRUE(page.type("#signin-email", email));
  ASSERT_TRUE(page.type("#signin-password", password));
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'")) << page.text("#signin-form");

  ASSERT_TRUE(page.wait_for(icon_loaded(kHello))) << page.text(kHello);
  EXPECT_FALSE(page.visible(std::string(kHello) + " .tool-icon-letter"));
  // The greeter's address reached the page, and its image was refused.
  const std::vector<json::Json> asked = page.call_args("catalog");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(page.command("catalog", asked.back()).find("https://localhost:" + std::to_string(run.server().port())),
            std::string::npos);
  ASSERT_TRUE(
      page.wait_for("!!document.querySelector(" + js_string(std::string(kGreeter) + " .tool-icon-letter") + ")"))
      << page.text(kGreeter);
  EXPECT_EQ(page.text(std::string(kGreeter) + " .tool-icon-letter"), "示");
  EXPECT_FALSE(page.visible(std::string(kGreeter) + " img"));
  page.screenshot("catalogue");
}

}  // namespace
}  // namespace tovik::test
