// The one HTTP transport of both programs (libcurl, OpenSSL): blocking
// calls, safe from any number of threads, with connections kept and reused
// between requests unless the settings say otherwise. Requests read their
// reply whole; streams hand a download's body over as it arrives. Unless
// the settings say otherwise, redirects are never followed: a reply comes
// from the address asked for, or not at all. Bodies are taken as sent (no
// content decoding).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_stream.h"

namespace tovik::net {

struct HttpSettings {
  // Connecting, sending and reading the whole body: the desktop's 30
  // seconds; the agent sets its own 20; a package download 2700.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Until the connection stands; 0: libcurl's own default.
  std::chrono::milliseconds connect_timeout{0};
  // Trusted roots in PEM; empty: the system's.
  std::string ca_file;
  // Off: every request opens a new connection (for measuring reuse).
  bool reuse_connections = true;
  // Only the host's IPv4 addresses are tried (an IPv6-only host fails).
  bool ipv4_only = false;
  // The User-Agent header; none: libcurl sends none.
  std::optional<std::string> user_agent;
  // At most 10 redirects, to http and https only (a download host may
  // serve its files from elsewhere; their digests decide what is kept).
  bool follow_redirects = false;
  // The receive buffer of a stream: the largest piece its body handler
  // gets at once.
  size_t stream_buffer_size = size_t{256} * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Read at most this many body bytes; the rest is dropped unread.
  std::optional<size_t> body_limit;
  // This request's whole time-out in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  // As the reply announced it, none without a Content-Length.
  std::optional<uint64_t> content_length;
  std::string body;
  bool truncated = false;  // body_limit was reached
};

class HttpClient {
 public:
  // Errors: "build HTTP client" over the reason: a user agent holding a
  // byte below 0x20 other than tab, or 0x7F (it could end the header and
  // add others), or libcurl that cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (connection, TLS, time-out, an unreadable body, a
  // reply that never came) is "error sending request for url (URL)" over
  // libcurl's own text; so is a request whose address, method or headers
  // hold a control character, which is refused before anything is sent.
  // Any status is a response. Only GET and HEAD go out on a kept
  // connection: libcurl repeats a request whose kept connection died
  // before replying, and any other request must be sent at most once.
  Result<HttpResponse> send(const HttpRequest& request);

  // A GET whose body goes to `handlers` piece by piece (net/http_stream.h).
  // A handler's error is returned as it is; a transport failure (a body
  // cut short included) as for `send`. A body stopped at its limit is an
  // outcome (`over_limit`), not an error.
  Result<StreamOutcome> stream(const StreamRequest& request, const StreamHandlers& handlers);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::net
