// The local server driven by the desktop's own code: the deployment it
// writes, sign-in and the account routes, the catalogue of both channels,
// a package download resumed by Range, and the install of a sample tool
// with its shared component.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/deployment.h"
#include "desktop/app/pool.h"
#include "desktop/services/catalog.h"
#include "desktop/services/commands.h"
#include "desktop/services/icon.h"
#include "desktop/services/records.h"
#include "desktop/storage/current_root.h"
#include "desktop/tools/install.h"
#include "desktop/tools/package_download.h"
#include "tests/desktop/tools/local_world.h"
#include "tests/support/temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::LocalWorld;
using test::tool_of;

TEST(LocalServerWithDesktop, SignInAndAccountErrors) {
  LocalWorld world;
  EXPECT_EQ(world.text("login", {{"email", localserver::kLocalAccountEmail},
                                 {"password", "wrong"},
                                 {"rememberCredentials", false},
                                 {"autoLogin", false}}),
            R"({"code":"INVALID_CREDENTIALS","message":"INVALID_CREDENTIALS"})");
  EXPECT_EQ(world.text("catalog"), "请先登录Tovik Pellacor");
  EXPECT_EQ(world.sign_in(), R"({"email":"demo@tovik-pellacor.example","is_admin":true,"name":"本地用户"})");

  // Registration needs the code the console shows for that address.
  const Json registration = {{"email", "new@mail.example"},
                             {"password", "pw-1"},
                             {"code", "000000x"},
                             {"rememberCredentials", false},
                             {"autoLogin", false}};
  EXPECT_EQ(world.text("send_email_code", {{"email", "new@mail.example"}, {"purpose", "register"}}), R"({"ok":true})");
  EXPECT_EQ(world.text("register", registration), R"({"code":"INVALID_EMAIL_CODE","message":"验证码错误"})");
  std::string code;
  for (const std::string& line : world.run().console()) {
    if (line.starts_with("e-mail code for new@mail.example (register): ")) code = line.substr(line.rfind(' ') + 1);
  }
  ASSERT_EQ(code.size(), 6u);
  Json good = registration;
  good["code"] = code;
  EXPECT_EQ(world.text("register", good), R"({"email":"new@mail.example","is_admin":false})");
}

TEST(LocalServerWithDesktop, CatalogueOfBothChannels) {
  LocalWorld world;
  ASSERT_NE(world.sign_in().find("is_admin"), std::string::npos);
  Json stable = world.value("catalog");
  const Json* hello = tool_of(stable, "tovik-sample-hello");
  const Json* greeter = tool_of(stable, "tovik-sample-greeter");
  ASSERT_TRUE(hello && greeter) << stable.dump();
  EXPECT_EQ((*hello)["name"], "示例问候");
  EXPECT_EQ((*hello)["release"]["version"], "1.0.0");
  EXPECT_FALSE(hello->contains("fallback_release"));
  EXPECT_EQ((*greeter)["release"]["manifest"]["dependencies"][0]["component_id"], "tovik-sample-greetings");
  // The icon passes the desktop's own check of where icons may come from.
  EXPECT_TRUE(
      desktop::validate_icon_url((*hello)["icon_url"].get<std::string>(), world.state().deployment.download_host));

  // An administrator's preview channel: the newer release, the stable one
  // as its fallback.
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", true}}), "null");
  Json preview = world.value("catalog");
  hello = tool_of(preview, "tovik-sample-hello");
  ASSERT_TRUE(hello) << preview.dump();
  EXPECT_EQ((*hello)["release"]["version"], "1.1.0");
  EXPECT_EQ((*hello)["fallback_release"]["version"], "1.0.0");
}

TEST(LocalServerWithDesktop, DownloadResumesByRange) {
  LocalWorld world;
  ASSERT_NE(world.sign_in().find("is_admin"), std::string::npos);
  Json catalog = world.value("catalog");
  const Json& manifest = (*tool_of(catalog, "tovik-sample-hello"))["release"]["manifest"];
  const std::string package = read(world.run().server().files().downloads() / "tools/tovik-sample-hello-1.0.0.tvpkg");
  ASSERT_EQ(package.size(), manifest["package_size"].get<size_t>());

  // A part on disk that is not the package's start: only a download that
  // asked for the rest leaves it in place.
  const size_t part = package.size() / 3;
  const fs::path file = world.dir() / "partial.tvpkg";
  std::ofstream(file, std::ios::binary) << std::string(part, 'z');
  ASSERT_TRUE(desktop::download_package(world.state(), "tovik-sample-hello", manifest["package_url"].get<std::string>(),
                                        package.size(), file, desktop::ProgressLabels{}));
  EXPECT_EQ(read(file), std::string(part, 'z') + package.substr(part));

  // A part as long as the package is kept as it is, nothing fetched.
  ASSERT_TRUE(desktop::download_package(world.state(), "tovik-sample-hello", manifest["package_url"].get<std::string>(),
                                        package.size(), file, desktop::ProgressLabels{}));
  EXPECT_EQ(read(file).size(), package.size());
}

TEST(LocalServerWithDesktop, InstallsTheSampleToolWithItsComponent) {
  LocalWorld world;
  ASSERT_NE(world.sign_in().find("is_admin"), std::string::npos);
  Json catalog = world.value("catalog");
  auto tool = json::decode_value<desktop::CatalogTool>((*tool_of(catalog, "tovik-sample-greeter")));
  ASSERT_TRUE(tool) << tool.error().one_line();
  ASSERT_TRUE(tool->release);
  auto installed = desktop::install_tool_release(world.state(), "tovik-sample-greeter", *tool->release);
  ASSERT_TRUE(installed) << installed.error().one_line();

  const fs::path folder = world.dir() / "root" / "tools" / "tovik-sample-greeter" / "1.0.0";
  EXPECT_EQ(installed->executable, folder / "tovik-sample-tool");
  EXPECT_EQ(read(folder / ".verified"),
            (*tool_of(catalog, "tovik-sample-greeter"))["release"]["manifest"]["package_sha256"]);
  EXPECT_NE(read(folder / "sample-tool.json").find("\"tovik-sample-greeter\""), std::string::npos);
  ASSERT_EQ(installed->components.size(), 1u);
  const fs::path component = world.dir() / "root" / "components" / "tovik-sample-greetings" / "1.0.0";
  EXPECT_NE(read(component / "greetings.txt").find("tovik-sample-greetings"), std::string::npos);

  // A manifest changed after the server signed it is refused.
  desktop::ReleaseEnvelope forged = *tool->release;
  forged.manifest["single_instance"] = false;
  auto refused = desktop::install_tool_release(world.state(), "tovik-sample-greeter", forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signature error: Verification equation was not satisfied");
}

}  // namespace
}  // namespace tovik
