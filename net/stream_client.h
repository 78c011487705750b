// Streaming GET over libcurl: the body is handed over piece by piece as it
// arrives and never held whole, for downloads of any size into a file.
//
// One client is one libcurl handle with its settings; it runs one transfer
// at a time and keeps its connection for the next one. Redirects (at most
// 10, http and https only) are followed: a download host may send its
// files from elsewhere, and what arrives is checked against its digest by
// the caller. Bodies are taken as sent (no content decoding), so the bytes
// handed over are the file's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::net {

struct StreamSettings {
  // Trusted roots in PEM; empty: the system's.
  std::string ca_file;
  // Until the connection stands (0: libcurl's own default).
  std::chrono::milliseconds connect_timeout{0};
  // The whole request, the body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Only the host's IPv4 addresses are tried (an IPv6-only host fails).
  bool ipv4_only = false;
  // The User-Agent header; none: libcurl sends none.
  std::optional<std::string> user_agent;
  // The receive buffer, allocated once per client: the largest piece a
  // body handler gets at once.
  size_t buffer_size = 256 * 1024;
};

struct StreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hand over at most this many body bytes and one more, then stop: the
  // one byte past tells the caller that the body is longer than it may be,
  // without reading the rest of it.
  std::optional<uint64_t> body_limit;
};

// The final response (after redirects), as known before its body.
struct StreamHead {
  long status = 0;
  std::optional<uint64_t> content_length;  // none without Content-Length
};

struct StreamHandlers {
  // Once per transfer, before the first body byte (for an empty body,
  // after the transfer). It may set the body limit for this response,
  // which starts as the request's. An error ends the transfer before any
  // body byte is handed over, and `get` returns that error.
  std::function<Status(const StreamHead&, std::optional<uint64_t>& body_limit)> on_head;
  // Each piece of the body in order; an error ends the transfer.
  std::function<Status(std::string_view)> on_body;
};

struct StreamOutcome {
  StreamHead head;
  uint64_t received = 0;    // body bytes handed over
  bool over_limit = false;  // the body went past `body_limit`; it was stopped
};

class StreamClient {
 public:
  // Errors: "build HTTP client" over the reason: a user agent holding a
  // byte below 0x20 other than tab, or 0x7F (it could end the header and
  // add others), or libcurl that cannot be set up.
  static Result<StreamClient> create(StreamSettings settings);
  ~StreamClient();
  StreamClient(StreamClient&&) noexcept;
  StreamClient& operator=(StreamClient&&) noexcept;

  // A handler's error is returned as it is. A transport failure
  // (connection, TLS, time-out, a body cut short) is "error sending request
  // for url (URL)" over libcurl's text. Any status is a response.
  Result<StreamOutcome> get(const StreamRequest& request, const StreamHandlers& handlers);

 private:
  struct Impl;
  explicit StreamClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::net
