// The one HTTP transport of both programs (libcurl, OpenSSL): blocking
// calls, safe from any number of threads, with connections kept and reused
// between requests unless the settings say otherwise. Redirects are never
// followed: a reply comes from the address asked for, or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::net {

struct HttpSettings {
  // Connecting, sending and reading the whole body: the desktop's 30
  // seconds; the agent sets its own 20.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Trusted roots in PEM; empty: the system's.
  std::string ca_file;
  // Off: every request opens a new connection (for measuring reuse).
  bool reuse_connections = true;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Read at most this many body bytes; the rest is dropped unread.
  std::optional<size_t> body_limit;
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
  // Fails when libcurl cannot be set up.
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

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::net
