// The agent's calls to the platform: a JSON POST over the one transport
// (net/http_client.h), with the agent's 20-second time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "net/http_client.h"

namespace tovik::agent {

inline constexpr std::chrono::milliseconds kHttpTimeout{20000};

// The transport settings of the agent: the 20-second time-out, the rest as
// `base` has them (its CA file, its connection reuse).
net::HttpSettings agent_http_settings(net::HttpSettings base = {});

// POSTs `body` to `server` followed directly by `path` and gives the reply
// decoded as JSON. Failures: "call Tovik API" over the client's error when
// no reply came, "HTTP status N for url (URL)" for 400 to 599, "decode API
// response" over the reader's error for a body that is not JSON (an empty
// one too).
Result<json::Json> post_platform_api(std::string_view server, net::HttpClient& client, std::string_view path,
                                     const json::Json& body);

}  // namespace tovik::agent
