// What the transport puts on the wire, against a server that can take a
// request and close the connection without replying: no request that may
// not be repeated is ever sent twice, and a reply that never came is the
// call's transport error.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_client.h"
#include "tests/support/expect.h"
#include "tests/support/fake_platform.h"
#include "tests/support/raw_http_server.h"

namespace tovik::net {
namespace {

using test::RawHttpServer;

// Answers the first request of each connection and closes a kept-alive
// connection as soon as another request arrives on it: the platform's side
// of a connection that died while it sat in the client's pool.
std::optional<std::string> only_first_on_a_connection(const RawHttpServer::Request& request) {
  if (request.on_connection > 0) return std::nullopt;
  return RawHttpServer::reply(200, R"({"ok":true})");
}

std::shared_ptr<HttpClient> client() {
  auto made = HttpClient::create();
  EXPECT_TRUE(made) << made.error().one_line();
  return *made;
}

HttpRequest request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  if (method != "GET") r.body = "{}";
  return r;
}

TEST(HttpTransport, ARequestThatMayNotBeRepeatedNeverGoesOutOnAKeptConnection) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    RawHttpServer server(only_first_on_a_connection);
    auto http = client();
    ASSERT_TRUE(http->send(request("GET", server.base_url() + "/warm")));  // leaves a connection kept
    auto sent = http->send(request(method, server.base_url() + "/once"));
    ASSERT_TRUE(sent) << sent.error().one_line();
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(server.count(method, "/once"), 1u);
  }
}

TEST(HttpTransport, AReplyThatNeverCameIsTheTransportError) {
  RawHttpServer server([](const RawHttpServer::Request& r) -> std::optional<std::string> {
    if (r.method == "GET") return RawHttpServer::reply(200, "{}");
    return std::nullopt;
  });
  auto http = client();
  ASSERT_TRUE(http->send(request("GET", server.base_url() + "/warm")));
  const std::string url = server.base_url() + "/api/v1/agent/withdrawals";
  EXPECT_EQ(test::chain_of(http->send(request("POST", url))),
            "error sending request for url (" + url + "): Empty reply from server");
  EXPECT_EQ(server.count("POST", "/api/v1/agent/withdrawals"), 1u);
}

// libcurl takes the address, the method and the headers as C strings: a NUL
// would cut them short (the request would reach "/a"), a line break would
// start a header of its own. Such a request is refused before it is sent.
TEST(HttpTransport, ARequestWithAControlCharacterIsNeverSent) {
  RawHttpServer server([](const RawHttpServer::Request&) { return RawHttpServer::reply(200, "{}"); });
  const std::string base = server.base_url();
  struct Case {
    const char* what;
    HttpRequest request;
    std::string chain;
  };
  HttpRequest nul = request("POST", base + std::string("/a\0/b", 5));
  HttpRequest line_break = request("GET", base + "/a\r\nX-Injected: 1");
  HttpRequest header = request("GET", base + "/a");
  header.headers = {{"Authorization", "Bearer t\r\nX-Injected: 1"}};
  HttpRequest header_nul = request("GET", base + "/a");
  header_nul.headers = {{std::string("X-A\0B", 5), "v"}};
  HttpRequest method = request(std::string("GET\0X", 5), base + "/a");
  const Case cases[] = {
      {"NUL in the address", nul,
       "error sending request for url (" + base + "/a%00/b): the address holds a control character"},
      {"line break in the address", line_break,
       "error sending request for url (" + base + "/a%0D%0AX-Injected: 1): the address holds a control character"},
      {"line break in a header", header,
       "error sending request for url (" + base + "/a): a header holds a control character"},
      {"NUL in a header name", header_nul,
       "error sending request for url (" + base + "/a): a header holds a control character"},
      {"NUL in the method", method,
       "error sending request for url (" + base + "/a): the method holds a control character"},
  };
  auto http = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(test::chain_of(http->send(c.request)), c.chain);
  }
  EXPECT_TRUE(server.requests().empty());
  // A tab is allowed inside a header's value.
  HttpRequest tab = request("GET", base + "/a");
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_EQ(test::chain_of(http->send(tab)), "<ok>");
}

TEST(HttpTransport, GetsKeepUsingTheirConnection) {
  RawHttpServer server([](const RawHttpServer::Request&) { return RawHttpServer::reply(200, "{}"); });
  auto http = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http->send(request("GET", server.base_url() + "/again")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 0);
}

// A request's own time-out replaces the client's for that request only:
// the same slow reply fails within it and arrives without it.
TEST(HttpTransport, ARequestsOwnTimeoutHoldsForItAlone) {
  test::FakePlatform server;
  test::FakePlatform::Reply slow = test::FakePlatform::json_reply(200, {{"ok", true}});
  slow.delay = std::chrono::milliseconds(800);
  server.script("GET", "/slow", slow, -1);
  auto http = client();
  HttpRequest hurried = request("GET", server.base_url() + "/slow");
  hurried.timeout = std::chrono::milliseconds(100);
  auto failed = http->send(hurried);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error sending request for url (" + hurried.url + ")");
  EXPECT_NE(failed.error().one_line().find("imed out"), std::string::npos) << failed.error().one_line();
  auto patient = http->send(request("GET", server.base_url() + "/slow"));
  ASSERT_TRUE(patient) << patient.error().one_line();
  EXPECT_EQ(patient->status, 200);
}

}  // namespace
}  // namespace tovik::net
