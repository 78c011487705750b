// A fake of the platform's API for tests and demos, on 127.0.0.1 with a free
// port (cpp-httplib), optionally over TLS with a test certificate.
//
// Every request is journalled. A test that states the requests it expects
// (expect) makes the fake strict: a request that is not the next one
// expected fails the test at once, one expected but never sent fails it
// when the fake ends. Scripted replies (status, raw body, delay, a
// body cut off half-way) answer a method and target before anything else;
// without one, a small model of the platform answers: accounts, sign-in,
// registration, the token pair with refresh, and the error envelopes the
// desktop must understand. Public paths need no token; every other path
// needs the current bearer token, else 401 {"code":"INVALID_TOKEN"}. A
// signed-in path the model does not know answers an echo of the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::test {

class FakePlatform {
 public:
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    // Announce the whole body, send half of it and close the connection.
    bool abort_half_way = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Without a Content-Length: the body goes out in chunks, `repeat`
    // times over, until the client stops reading.
    bool chunked = false;
    size_t repeat = 1;
    // A Content-Length that need not be true; the whole body is sent.
    std::optional<size_t> announced_length{};
  };
  static Reply json_reply(int status, const nlohmann::json& body);

  struct Entry {
    std::string method;
    std::string target;  // path and query as sent
    std::string authorization;
    std::string content_type;
    std::string body;
    std::string range;
    std::string host;
    std::string user_agent;
  };

  // How a served download answers one request.
  enum class DownloadMode {
    kRanges,        // "Range: bytes=N-" gets 206 with the rest, none 200
    kIgnoreRange,   // 200 with the whole file, whatever was asked
    kRangeRefused,  // 416, whatever was asked
    kServerError,   // 503 with a body of its own
    kDropAfter,     // as kRanges, the connection closed after `drop_after` body bytes
    kNoLength,      // as kRanges, chunked, without Content-Length
    kLongerThanAnnounced,  // as kRanges, `extra` bytes more than Content-Length says
  };
  struct Download {
    std::string block;  // the content: this block over and over
    uint64_t size = 0;  // 0: one block
    // Request i answers with modes[i]; the last one stays.
    std::vector<DownloadMode> modes{DownloadMode::kRanges};
    uint64_t drop_after = 0;
    uint64_t extra = 0;
  };

  struct Account {
    std::string email;
    std::string password;
    nlohmann::json user;  // answered as `user`; gains `email`
    // Sign-in from another device needs this code while set.
    std::optional<std::string> replacement_code;
  };

  // Listens on `bind` ("::1" for IPv6 only); `host` names it in base_url.
  explicit FakePlatform(std::optional<Tls> tls = std::nullopt, std::string host = "127.0.0.1",
                        std::string bind = "127.0.0.1");
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:PORT" (https with TLS).
  std::string base_url() const;
  int port() const { return port_; }

  // The next `times` requests of this method and target (path with query)
  // get this reply; times < 0: every request.
  void script(std::string method, std::string target, Reply reply, int times = 1);

  // The next request must be this method and target (path with query); it
  // gets this reply. From the first expectation on, the fake is strict: a
  // request that is not the next one expected fails the test at once and
  // gets 500 "unexpected request".
  void expect(std::string method, std::string target, Reply reply);
  // Fails the test for each expectation not met yet, and forgets them; the
  // destructor calls it too.
  void verify_expectations();

  // Serves GET `path` (no token needed) as a download host serves files.
  void serve_download(std::string path, Download download);

  std::vector<Entry> journal() const;
  size_t count(const std::string& method, const std::string& target) const;
  void clear_journal();

  void add_account(Account account);
  // Opens a session as a sign-in would and gives its access token.
  std::string sign_in(const std::string& email, const std::string& device_id);
  std::string access_token() const;
  std::string refresh_token() const;
  // A new access token: requests with the old one get 401 INVALID_TOKEN.
  void rotate_access_token();
  // The platform ends the session: signed-in requests and the refresh get
  // 401 {"code":"SESSION_REVOKED"}.
  void revoke_session();
  size_t refreshes() const;
  // The model's refresh answers only after this long.
  void set_refresh_delay(std::chrono::milliseconds delay);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for "localhost" and 127.0.0.1, written as PEM
// files into `folder`.
FakePlatform::Tls make_test_certificate(const std::string& folder);

}  // namespace tovik::test
