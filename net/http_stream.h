// The records of a streaming GET (HttpClient::stream): the body is handed
// over piece by piece as it arrives and never held whole, for downloads of
// any size into a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::net {

struct StreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hand over at most this many body bytes and one more, then stop: the
  // one byte past tells the caller that the body is longer than it may be,
  // without reading the rest of it.
  std::optional<uint64_t> body_limit;
};

// The final response (after any redirects followed), as known before its
// body.
struct StreamHead {
  long status = 0;
  std::optional<uint64_t> content_length;  // none without Content-Length
};

struct StreamHandlers {
  // Once per transfer, before the first body byte (for an empty body,
  // after the transfer). It may set the body limit for this response,
  // which starts as the request's. An error ends the transfer before any
  // body byte is handed over, and the stream returns that error.
  std::function<Status(const StreamHead&, std::optional<uint64_t>& body_limit)> on_head;
  // Each piece of the body in order, at most the settings' buffer size;
  // an error ends the transfer.
  std::function<Status(std::string_view)> on_body;
};

struct StreamOutcome {
  StreamHead head;
  uint64_t received = 0;    // body bytes handed over
  bool over_limit = false;  // the body went past its limit; it was stopped
};

}  // namespace tovik::net
