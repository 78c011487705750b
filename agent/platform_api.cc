/*
 * Builds the agent's platform requests and judges the replies, leaving the transfer to
 * net::HttpClient. The time-out set here takes effect only if the client is built from these
 * settings, since post_platform_api passes none itself.
 */
#include "agent/platform_api.h"

#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"

namespace tovik::agent {

net::HttpSettings agent_http_settings(net::HttpSettings base) {
  base.timeout = kHttpTimeout;
  return base;
}

// No slash is added or removed between `server` and `path`, so `server` must not end in one when
// `path` starts with one.
Result<json::Json> post_platform_api(std::string_view server, net::HttpClient& client, std::string_view path,
                                     const json::Json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(server) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = json::canonical(body);
  auto reply = client.send(request);
  if (!reply) return std::move(reply).error().context("call Tovik API");
  if (reply->status >= 400 && reply->status <= 599) {
    return Error("HTTP status " + std::to_string(reply->status) + " for url (" + request.url + ")");
  }
  auto value = json::parse(reply->body);
  if (!value) return std::move(value).error().context("decode API response");
  return std::move(*value);
}

}  // namespace tovik::agent
