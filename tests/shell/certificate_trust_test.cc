// The web view's trust in the deployment's certificate: exactly that
// certificate, for exactly the deployment's hosts. The page's policy here
// lets images come from any https address, so that what refuses an image
// is the web view's certificate check alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/shell/shell_harness.h"
#include "tests/support/expect.h"
#include "tests/support/fake_platform.h"
#include "tests/support/png_fixture.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;

constexpr char kIconPath[] = "/downloads/assets/icons/icon.png";
constexpr char kAnyHttpsImage[] = "default-src 'self'; img-src 'self' https:; style-src 'self' 'unsafe-inline'";

// Serves the icon over TLS with `tls`, named `host` in its address.
std::unique_ptr<FakePlatform> icon_server(const FakePlatform::Tls& tls, const std::string& host = "127.0.0.1") {
  auto server = std::make_unique<FakePlatform>(tls, host);
  FakePlatform::Download icon;
  icon.block = make_png(40, 40);
  icon.content_type = "image/png";
  server->serve_download(kIconPath, icon);
  return server;
}

// The width of each image as the page loaded it; 0 for one it could not.
std::vector<int> loaded_widths(ShellHarness& harness, const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) list += (list.empty() ? "" : ",") + Json(address).dump();
  auto widths = harness.eval("return Promise.all([" + list + R"(].map((src) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done(img.naturalWidth);
      img.onerror = () => done(0);
      img.src = src;
    })));)");
  EXPECT_TRUE(widths) << widths.error().one_line();
  std::vector<int> out;
  if (widths) {
    for (const Json& width : *widths) out.push_back(width.get<int>());
  }
  return out;
}

TEST(ShellCertificateTrust, TheDeploymentsServerAndDownloadHostAreTrusted) {
  struct Case {
    std::string server;
    std::string download_host;
    fs::path ca_file;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:50577", "127.0.0.1", "/data/cert.pem", {"127.0.0.1"}},
      {"https://api.example", "download.example", "/etc/ca.pem", {"api.example", "download.example"}},
      // Without a file nothing is trusted beyond the system's roots.
      {"https://api.example", "download.example", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.ca_file.string());
    desktop::Deployment deployment;
    deployment.server = c.server;
    deployment.download_host = c.download_host;
    deployment.ca_file = c.ca_file;
    const shell::CertificateTrust trust = shell::certificate_trust(deployment);
    EXPECT_EQ(trust.file, c.ca_file);
    EXPECT_EQ(trust.hosts, c.hosts);
  }
}

TEST(ShellCertificateTrust, TheDeploymentsCertificateIsAcceptedForItsHostsOnly) {
  TempDir dir;
  fs::create_directories(dir / "deployment");
  fs::create_directories(dir / "other");
  const FakePlatform::Tls deployment = make_test_certificate((dir / "deployment").string());
  const FakePlatform::Tls other = make_test_certificate((dir / "other").string());
  auto trusted = icon_server(deployment);
  // The same certificate, valid for "localhost" too, on a host the trust
  // does not name.
  auto unnamed_host = icon_server(deployment, "localhost");
  // Another certificate on the trusted host.
  auto other_certificate = icon_server(other);

  ShellHarness::Options options;
  options.content_policy = kAnyHttpsImage;
  options.certificate_trust = {deployment.cert_file, {"127.0.0.1"}};
  ShellHarness harness(options);
  ASSERT_TRUE(harness.wait_ready());
  const std::vector<int> widths =
      loaded_widths(harness, {trusted->base_url() + kIconPath, unnamed_host->base_url() + kIconPath,
                              other_certificate->base_url() + kIconPath});
  EXPECT_EQ(widths, (std::vector<int>{40, 0, 0}));
  // The refused ones ended at the handshake: no request reached them.
  EXPECT_EQ(trusted->count("GET", kIconPath), 1u);
  EXPECT_EQ(unnamed_host->count("GET", kIconPath), 0u);
  EXPECT_EQ(other_certificate->count("GET", kIconPath), 0u);
}

TEST(ShellCertificateTrust, WithoutACertificateFileASelfSignedServerIsRefused) {
  TempDir dir;
  const FakePlatform::Tls deployment = make_test_certificate(dir.path().string());
  auto server = icon_server(deployment);
  ShellHarness::Options options;
  options.content_policy = kAnyHttpsImage;
  ShellHarness harness(options);
  ASSERT_TRUE(harness.wait_ready());
  EXPECT_EQ(loaded_widths(harness, {server->base_url() + kIconPath}), (std::vector<int>{0}));
  EXPECT_EQ(server->count("GET", kIconPath), 0u);
}

TEST(ShellCertificateTrust, AFileWithoutACertificateFailsTheShell) {
  TempDir dir;
  {
    std::ofstream(dir / "key-only.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::ofstream(dir / "text.pem") << "not a certificate\n";
  }
  struct Case {
    std::string file;
    std::string chain;
  };
  const std::string base = dir.path().string();
  const std::vector<Case> cases = {
      {"missing.pem", "trust the deployment's certificate " + base + "/missing.pem: read " + base +
                          "/missing.pem: No such file or directory (os error 2)"},
      {"text.pem", "trust the deployment's certificate " + base +
                       "/text.pem: the file holds no certificate in PEM form: No PEM-encoded certificate found"},
      {"key-only.pem", "trust the deployment's certificate " + base +
                           "/key-only.pem: the file holds no certificate in PEM form: No PEM-encoded certificate "
                           "found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    shell::ShellConfig config;
    config.certificate_trust = {dir / c.file, {"127.0.0.1"}};
    auto shell = shell::Shell::create(std::move(config), std::make_shared<desktop::AppState>(),
                                      [](std::string_view, Json, shell::Answer) { return false; });
    EXPECT_EQ(chain_of(shell), c.chain);
  }
}

}  // namespace
}  // namespace tovik::test
