/*
 * Checks how the launcher's deployment settings are put together from built-in values, an optional
 * deployment.json and, for the server address, an environment variable. Most tests write a file
 * into a temporary folder, call read_deployment on it and compare the members or the whole error
 * chain. The last one goes a step further and opens an application state, to see which server
 * address wins there.
 */
#include "desktop/app/deployment.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "desktop/app/app_state.h"
#include "tests/desktop/desktop_world.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::write_file;

// 32 bytes is the length the release key must have; the refusal of a 31-byte key below depends on
// that same rule.
const std::string kKey = base64_encode(std::string(32, '\x07'));
// 64 lowercase hexadecimal digits, the only form a component digest may take. The same length in
// capitals is refused below.
const std::string kDigest(64, 'a');

// A file that does not exist is no error: the built-in values then stand alone.
TEST(Deployment, BuiltInWithoutAFile) {
  test::TempDir dir;
  auto deployment = read_deployment(dir / "deployment.json");
  ASSERT_TRUE(deployment) << deployment.error().one_line();
  EXPECT_EQ(deployment->server, "https://api.tovik-pellacor.example");
  EXPECT_EQ(deployment->api_host(), "api.tovik-pellacor.example");
  EXPECT_EQ(deployment->download_host, "download.tovik-pellacor.example");
  EXPECT_EQ(deployment->release_public_key, kBuiltInReleasePublicKey);
  EXPECT_EQ(deployment->update_public_key, kBuiltInUpdatePublicKey);
  // The count is checked besides the two names, so a component added to the built-in set makes
  // this test fail until it is listed here.
  EXPECT_EQ(deployment->component_digests.size(), 2u);
  EXPECT_EQ(deployment->component_digests.at("tovik-dotnet8-wpf-x64"), kPlaceholderDigest);
  EXPECT_EQ(deployment->component_digests.at("tovik-media-kit-x64"), kPlaceholderDigest);
  EXPECT_EQ(deployment->component_sizes,
            (std::map<std::string, uint64_t>{{"tovik-dotnet8-wpf-x64", 69910263}, {"tovik-media-kit-x64", 73999791}}));
  EXPECT_TRUE(deployment->ca_file.empty());

  // The placeholders have the forms real values will have.
  auto release = base64_decode(kBuiltInReleasePublicKey);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->size(), 32u);
  auto update = base64_decode(kBuiltInUpdatePublicKey);
  ASSERT_TRUE(update);
  // The update key is the Base64 text of a whole minisign key with its comment line, not of bare
  // key bytes. That is why it is longer than the release key and is checked by its decoded
  // beginning.
  EXPECT_EQ(kBuiltInUpdatePublicKey.size(), 152u);
  EXPECT_TRUE(update->starts_with("untrusted comment: minisign public key ")) << *update;
}

// Members given in the file replace the built-in ones, and the two component maps are merged entry
// by entry instead of being replaced whole.
TEST(Deployment, FileOverridesWhatItNames) {
  test::TempDir dir;
  // The raw string is closed and reopened around kKey and kDigest so that their values can be
  // spliced into the JSON. The last member, `comment`, is unknown to the reader and must not make
  // it fail.
  write_file(dir / "deployment.json", R"({
    "server": "https://127.0.0.1:8443",
    "download_host": "127.0.0.1",
    "release_public_key": ")" + kKey + R"(",
    "update_public_key": "dGV4dA==",
    "component_digests": {"tovik-media-kit-x64": ")" +
                                          kDigest + R"("},
    "component_sizes": {"tovik-media-kit-x64": 1234},
    "ca_file": "certs/local.pem",
    "comment": "members of later versions are skipped"
  })");
  auto deployment = read_deployment(dir / "deployment.json");
  ASSERT_TRUE(deployment) << deployment.error().one_line();
  EXPECT_EQ(deployment->server, "https://127.0.0.1:8443");
  EXPECT_EQ(deployment->api_host(), "127.0.0.1");
  EXPECT_EQ(deployment->download_host, "127.0.0.1");
  EXPECT_EQ(deployment->release_public_key, kKey);
  // Unlike the release key, the update key has no fixed length: this text is far shorter than the
  // built-in 152 characters and is still accepted.
  EXPECT_EQ(deployment->update_public_key, "dGV4dA==");
  EXPECT_EQ(deployment->component_digests.at("tovik-media-kit-x64"), kDigest);
  // The other built-in component keeps its digest.
  EXPECT_EQ(deployment->component_digests.at("tovik-dotnet8-wpf-x64"), kPlaceholderDigest);
  EXPECT_EQ(deployment->component_sizes.at("tovik-media-kit-x64"), 1234u);
  EXPECT_EQ(deployment->component_sizes.at("tovik-dotnet8-wpf-x64"), 69910263u);
  // A relative CA file lies beside deployment.json.
  EXPECT_EQ(deployment->ca_file, dir / "certs/local.pem");

  // The new file names only the CA file. An absolute path is kept as it is, and the server is the
  // built-in one again, because each reading starts from the built-in values and not from the
  // previous result.
  write_file(dir / "deployment.json", R"({"ca_file": "/etc/ssl/certs/ca-certificates.crt"})");
  deployment = read_deployment(dir / "deployment.json");
  ASSERT_TRUE(deployment);
  EXPECT_EQ(deployment->ca_file, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(deployment->server, kBuiltInServer);
}

// One bad member refuses the whole file; nothing falls back to the built-in value, which would
// hide a mistake in the configuration.
TEST(Deployment, BadFileIsAnError) {
  test::TempDir dir;
  const std::string file = (dir / "deployment.json").string();
  // Each error chain starts with this context, so the message names the file before it tells the
  // cause.
  const std::string head = "read deployment configuration " + file + ": ";
  struct Case {
    std::string content;
    std::string chain;
  };
  // Syntax and type errors carry a position, errors about a value name the member instead. Columns
  // count from 1: in `{"server": 5}` the digit is the 12th character, hence column 12. For the
  // duplicate field the position is the closing quote of the second key, the 40th character.
  const Case cases[] = {
      // Syntax, types and shape: the strict reader's own messages.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"server": 5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"(["https://a.example"])", "invalid type: sequence, expected struct Deployment at line 1 column 0"},
      {R"({"server": "https://a.example", "server": "https://b.example"})",
       "duplicate field `server` at line 1 column 40"},
      {R"({"component_digests": ["x"]})", "invalid type: sequence, expected a map at line 1 column 22"},
      // Values that would make the launcher trust or reach the wrong place.
      {R"({"server": "ftp://a.example"})", "`server` is not an http or https address: ftp://a.example"},
      {R"({"server": "api.example"})", "`server` is not an http or https address: api.example"},
      {R"({"download_host": "Download.Example"})",
       "`download_host` is not a host name in its normal form: Download.Example"},
      {R"({"download_host": "a.example:8443"})",
       "`download_host` is not a host name in its normal form: a.example:8443"},
      {R"({"download_host": ""})", "`download_host` is not a host name in its normal form: "},
      {R"({"release_public_key": ")" + base64_encode(std::string(31, 'k')) + R"("})",
       "`release_public_key` is not the Base64 text of a 32-byte Ed25519 public key"},
      {R"({"release_public_key": " )" + kKey + R"("})",
       "`release_public_key` is not the Base64 text of a 32-byte Ed25519 public key"},
      {R"({"update_public_key": "abc"})", "`update_public_key` is not Base64 text: Invalid padding"},
      {R"({"component_digests": {"tovik-other": ")" + kDigest + R"("}})",
       "`component_digests`: no built-in component tovik-other"},
      {R"({"component_digests": {"tovik-media-kit-x64": ")" + std::string(64, 'A') + R"("}})",
       "`component_digests`: the digest of tovik-media-kit-x64 is not 64 lowercase hexadecimal digits"},
      {R"({"component_sizes": {"tovik-other": 5}})", "`component_sizes`: no built-in component tovik-other"},
      {R"({"component_sizes": {"tovik-media-kit-x64": -5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 46"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Each round overwrites the same file, so the path in the expected head stays the same for all
    // cases.
    write_file(dir / "deployment.json", cases[i].content);
    EXPECT_EQ(chain_of(read_deployment(dir / "deployment.json")), head + cases[i].chain);
  }

  // A file that cannot be read is no missing file.
  std::filesystem::remove(dir / "deployment.json");
  // A directory exists but cannot be read as a file, whoever runs the test; taking away
  // permissions would not stop root. Error 21 is EISDIR on Linux. Only a path that does not exist
  // may lead to the built-in values.
  std::filesystem::create_directory(dir / "deployment.json");
  EXPECT_EQ(chain_of(read_deployment(dir / "deployment.json")), head + "Is a directory (os error 21)");
}

// The state keeps two addresses: `server`, the one in effect, and `deployment.server`, the
// configured one. Without the variable they are equal.
TEST(Deployment, TheStateTakesItsServerHostAndCaFile) {
  test::DesktopWorld world;
  StartOptions options;
  options.config_dir = world.config();
  options.deployment.server = "https://deployed.example";
  options.deployment.download_host = "files.deployed.example";
  {
    // Unset explicitly, because a value in the environment of whoever runs the tests would
    // otherwise replace the configured server.
    test::ScopedEnv unset("TOVIK_DESKTOP_SERVER", std::nullopt);
    auto state = open_app_state(options);
    ASSERT_TRUE(state) << state.error().one_line();
    EXPECT_EQ((*state)->server, "https://deployed.example");
    EXPECT_EQ((*state)->deployment.download_host, "files.deployed.example");
  }
  {
    test::ScopedEnv env("TOVIK_DESKTOP_SERVER", "http://from-env.test/");
    auto state = open_app_state(options);
    ASSERT_TRUE(state);
    // The text of the variable is taken over unchanged, with its trailing slash and with plain
    // http.
    EXPECT_EQ((*state)->server, "http://from-env.test/");
    // The environment replaces the address, not the deployment's hosts.
    EXPECT_EQ((*state)->deployment.server, "https://deployed.example");
  }
}

}  // namespace
}  // namespace tovik::desktop
