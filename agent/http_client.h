// The agent's HTTP client (libcurl with OpenSSL): blocking calls, safe from
// any thread, with one overall time-out per request and no other setting
// the platform relies on. Redirects are not followed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/basics.h"

namespace tovik::agent {

inline constexpr std::chrono::milliseconds kHttpTimeout{20000};

struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds timeout = kHttpTimeout);

  // A POST with a JSON body. Every status is a reply; no reply at all
  // (connection, TLS, time-out) is libcurl's error text.
  Result<HttpReply> post_json(const std::string& url, std::string_view body) const;

 private:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  std::chrono::milliseconds timeout_;
};

// POSTs `body` to `server` followed directly by `path` and gives the reply
// decoded as JSON. Failures: "call Tovik API" over the client's error when
// no reply came, the status error for 400 to 599, "decode API response"
// over the reader's error for a body that is not JSON (an empty one too).
Result<json::Json> post_platform_api(std::string_view server, const HttpClient& client, std::string_view path,
                                     const json::Json& body);

}  // namespace tovik::agent
