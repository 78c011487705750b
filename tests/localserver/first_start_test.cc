// The local server's first start (certificate, release key, the account,
// the signed samples) and later starts over the same data folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/writer.h"
#include "net/http_client.h"
#include "storage/atomic_file.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the local server over a temporary data folder and looks at it from two sides: through
// HTTPS requests by a client that trusts the server's own certificate, and through the files and
// console lines a start leaves behind. The restart tests stop a first run and start again over the
// same folder, so port, keys and accounts have to come back from disk. The password is read from
// the first run's console, because an ordinary restart does not tell it. Other tests remove or
// damage a file between two starts, or hold the port with a server that is still running.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client that trusts only the server's own certificate.
std::shared_ptr<net::HttpClient> client_for(const fs::path& cert) {
  net::HttpSettings settings;
  settings.ca_file = cert.string();
  // Each request opens a connection of its own, so none is answered over one that was accepted
  // earlier.
  settings.reuse_connections = false;
  auto client = net::HttpClient::create(settings);
  EXPECT_TRUE(client) << client.error().one_line();
  return *client;
}

net::HttpResponse call(net::HttpClient& client, const std::string& method, const std::string& url,
                       const std::optional<json>& body = std::nullopt, const std::string& token = "") {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  // A `{}` passed for `body` is an empty optional, not an empty JSON object, so such a call sends
  // neither a body nor a content type.
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = client.send(request);
  EXPECT_TRUE(reply) << reply.error().one_line();
  // A failed transfer is recorded by the check above, and the caller goes on with a default
  // response instead of reading a missing one.
  return reply ? *reply : net::HttpResponse{};
}

json login(net::HttpClient& client, const std::string& base, const std::string& email, const std::string& password) {
  auto reply = call(client, "POST", base + "/api/v1/auth/login",
                    json{{"email", email}, {"password", password}, {"device_id", "device-1"}});
  json body = json::parse(reply.body, nullptr, false);
  // The status joins the body's fields, so one value carries both. Keys are dumped in sorted
  // order, which puts it after "code" and "message" in the refused login's expected text.
  body["status"] = reply.status;
  return body;
}

TEST(LocalServerFirstStart, MakesCertificateAccountAndSignedCatalogue) {
  test::TempDir dir;
  test::LocalServerRun run(dir / "data");
  ASSERT_TRUE(run.start());
  localserver::LocalServer& server = run.server();
  const localserver::ServerFiles& files = server.files();

  // The console tells the account and its password once.
  EXPECT_EQ(run.console_value("account"), localserver::kLocalAccountEmail);
  const std::string password = run.console_value("password");
  EXPECT_EQ(password.size(), 16u);
  // Nothing on disk holds the password itself.
  for (const auto& entry : fs::recursive_directory_iterator(files.folder)) {
    if (entry.is_regular_file()) {
      // The search covers the raw bytes of each file. An empty password would be found at position
      // 0, so a password missing from the console cannot pass here.
      EXPECT_EQ(read(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }
  // The mask keeps the read, write and execute bits of owner, group and others. What remains must
  // be the owner's three alone, 0700.
  EXPECT_EQ(fs::status(files.folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // HTTPS on 127.0.0.1 that a client trusting only cert.pem accepts, and
  // one trusting the system's roots refuses.
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));
  auto client = client_for(files.cert());
  EXPECT_EQ(call(*client, "GET", server.base_url() + "/api/v1/launcher/branding").status, 200);
  auto system_roots = net::HttpClient::create();
  ASSERT_TRUE(system_roots);
  net::HttpRequest request;
  request.url = server.base_url() + "/api/v1/launcher/branding";
  auto refused = (*system_roots)->send(request);
  ASSERT_FALSE(refused);
  // The refusal is a transport error and not an HTTP status: the handshake fails before any reply,
  // so `send` has no response to return.
  EXPECT_NE(refused.error().one_line().find("error sending request for url ("), std::string::npos);

  // The account signs in with the printed password, not with another.
  json signed_in = login(*client, server.base_url(), localserver::kLocalAccountEmail, password);
  EXPECT_EQ(signed_in["status"], 200);
  EXPECT_EQ(signed_in["user"]["is_admin"], true);
  // The whole body is compared, so a refused login cannot carry a token or any other field
  // unnoticed.
  EXPECT_EQ(login(*client, server.base_url(), localserver::kLocalAccountEmail, password + "x").dump(),
            R"({"code":"INVALID_CREDENTIALS","message":"INVALID_CREDENTIALS","status":401})");

  // Every release is signed by the server's key and names a package it
  // serves, on its own address.
  const std::string token = signed_in["access_token"];
  json catalog =
      json::parse(call(*client, "GET", server.base_url() + "/api/v1/catalog?channel=stable", {}, token).body);
  // Without this count an empty catalogue would pass, as the loop below would have nothing to
  // check.
  ASSERT_EQ(catalog["tools"].size(), 2u);
  auto key = base64_decode(server.release_public_key());
  ASSERT_TRUE(key);
  for (const json& tool : catalog["tools"]) {
    SCOPED_TRACE(tool["module_id"].get<std::string>());
    const json& release = tool["release"];
    auto signature = base64_decode(release["signature"].get<std::string>());
    ASSERT_TRUE(signature);
    // The signature covers the manifest's canonical text, not the bytes as they were received, so
    // key order and spacing in the reply do not matter. The full name is needed because plain
    // `json` means nlohmann's type here.
    EXPECT_TRUE(ed25519::verify(*key, tovik::json::canonical(release["manifest"]), *signature));
    const std::string url = release["manifest"]["package_url"];
    EXPECT_TRUE(url.starts_with(server.base_url() + "/downloads/tools/")) << url;
    // No token is sent: unlike the catalogue request above, the package address has to work by
    // itself.
    auto package = call(*client, "GET", url);
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body.size(), release["manifest"]["package_size"].get<size_t>());
  }
}

TEST(LocalServerRestart, KeepsPortCertificateKeysAndAccounts) {
  test::TempDir dir;
  test::LocalServerRun run(dir / "data");
  ASSERT_TRUE(run.start());
  // Password, port, key and certificate text are copied out before the first run stops, and the
  // second run is compared with these copies.
  const std::string password = run.console_value("password");
  const uint16_t port = run.server().port();
  const std::string key = run.server().release_public_key();
  const fs::path cert = run.server().files().cert();
  const std::string cert_text = read(cert);
  const std::string base = run.server().base_url();
  {
    // The client lives in this inner block, so it is gone before the server is stopped.
    auto client = client_for(cert);
    json signed_in = login(*client, base, localserver::kLocalAccountEmail, password);
    ASSERT_EQ(signed_in["status"], 200);
    auto sent = call(*client, "POST", base + "/api/v1/feedback", json{{"category", "bug"}, {"content", "留下的反馈"}},
                     signed_in["access_token"]);
    EXPECT_EQ(sent.status, 200) << sent.body;
  }
  run.stop();

  test::LocalServerRun again(dir / "data");
  ASSERT_TRUE(again.start());
  // The second run is given no port, so the same number can come only from the data folder.
  EXPECT_EQ(again.server().port(), port);
  EXPECT_EQ(again.server().release_public_key(), key);
  // A new certificate would lock out clients that trust the old file.
  EXPECT_EQ(read(cert), cert_text);
  // The password is not told again.
  EXPECT_EQ(again.console_value("password"), "");
  EXPECT_EQ(again.console_value("account"), localserver::kLocalAccountEmail);

  // The address, certificate path and password all come from the first run, so this sign-in works
  // only if the restart changed none of what they refer to.
  auto client = client_for(cert);
  json signed_in = login(*client, base, localserver::kLocalAccountEmail, password);
  ASSERT_EQ(signed_in["status"], 200);
  json mine = json::parse(call(*client, "GET", base + "/api/v1/feedback", {}, signed_in["access_token"]).body);
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["content"], "留下的反馈");
}

TEST(LocalServerRestart, FirstStartCutShortIsDoneAgain) {
  test::TempDir dir;
  test::LocalServerRun run(dir / "data");
  ASSERT_TRUE(run.start());
  const std::string first_key = run.server().release_public_key();
  run.stop();
  // As if the first start had ended before its record was written.
  fs::remove(dir / "data" / "server.json");

  test::LocalServerRun again(dir / "data");
  ASSERT_TRUE(again.start());
  // Without server.json the folder counts as new although the other files are still there: a
  // second release key is made, and anything signed with the first no longer fits.
  EXPECT_NE(again.server().release_public_key(), first_key);
  // The repeated first start also tells a password again, unlike an ordinary restart.
  EXPECT_EQ(again.console_value("password").size(), 16u);
}

TEST(LocalServerRestart, BadDataIsAnErrorNamingTheFile) {
  struct Case {
    const char* file;
    const char* content;
    const char* error;
  };
  // The contents fail at different depths: "{" and "[" are cut short and do not parse, while the
  // account without a digest and the port 0 are valid JSON with unusable values.
  const Case cases[] = {
      {"accounts.json", "{", "accounts.json: not JSON"},
      {"accounts.json", R"([{"email":"a@b.c"}])", "accounts.json: an account without e-mail or password digest"},
      {"server.json", R"({"port":0})", "server.json: no port"},
      {"releases.json", "[", "releases.json: not JSON"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Each case makes a full first start in its own folder, so the replaced file is the only bad
    // one.
    test::TempDir dir;
    test::LocalServerRun run(dir / "data");
    ASSERT_TRUE(run.start());
    run.stop();
    ASSERT_TRUE(storage::write_file_atomic(dir / "data" / cases[i].file, cases[i].content));
    // The same run is started again after the file was replaced, so the error comes from reading
    // the data back.
    Status started = run.start();
    ASSERT_FALSE(started);
    // The expected text is searched for and not compared whole, so other words may stand around
    // it.
    EXPECT_NE(started.error().one_line().find(cases[i].error), std::string::npos) << started.error().one_line();
  }
}

TEST(LocalServerRestart, PortTakenIsAnError) {
  test::TempDir dir;
  test::LocalServerRun run(dir / "data");
  ASSERT_TRUE(run.start());
  // The first server keeps running and holds its port. The second has its own data folder, so the
  // port is all the two compete for.
  test::LocalServerRun other(dir / "other", run.server().port());
  Status started = other.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().one_line().find("the port is taken"), std::string::npos) << started.error().one_line();
}

}  // namespace
}  // namespace tovik
