#include "net/http_client.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "net/curl_easy.h"

namespace tovik::net {

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

bool is_header_safe(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct Transfer {
  HttpResponse* response;
  std::optional<size_t> limit;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->limit) {
    const size_t room = *t->limit - t->response->body.size();
    if (n > room) {
      t->response->body.append(data, room);
      t->response->truncated = true;
      return 0;  // stops the transfer; reported as a full read
    }
  }
  t->response->body.append(data, n);
  return n;
}

// The status line of every response restarts the headers, so only the last
// response's length is kept (a 100 Continue comes before the real one).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->content_length.reset();
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t value = 0;
    bool digits = false;
    for (char c : v) {
      if (c < '0' || c > '9') break;
      digits = true;
      if (value > (UINT64_MAX - 9) / 10) {
        value = UINT64_MAX;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) t->response->content_length = value;
  }
  return n;
}

// Only these may be sent again; a request of any other method (POST, PUT,
// PATCH, DELETE) must reach the platform at most once.
bool repeatable(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// libcurl hands the address, the method and each header on as C strings:
// a NUL would cut them short (a path "/a\0/b" goes out as "/a") and a
// line break would start a header of its own.
namespace {
bool has_control_byte(std::string_view text, bool tab_allowed = false) {
  for (unsigned char c : text) {
    if ((c < 0x20 && !(tab_allowed && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}
}  // namespace

std::optional<std::string> unsendable_parts(std::string_view url, std::string_view method,
                                            const std::vector<std::pair<std::string, std::string>>& headers) {
  if (has_control_byte(url)) return "the address holds a control character";
  if (has_control_byte(method)) return "the method holds a control character";
  for (const auto& [name, value] : headers) {
    if (has_control_byte(name) || has_control_byte(value, true)) return "a header holds a control character";
  }
  return std::nullopt;
}

// The address as it may appear in a message: control bytes percent-encoded.
std::string shown_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Easy HttpClient::Impl::take() {
  {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
      Easy easy = std::move(idle.back());
      idle.pop_back();
      return easy;
    }
  }
  return Easy(curl_easy_init());
}

void HttpClient::Impl::give_back(Easy easy) {
  if (!settings.reuse_connections) return;
  std::lock_guard lock(mutex);
  idle.push_back(std::move(easy));
}

void apply_settings(CURL* h, const HttpSettings& settings, char* error_text) {
  curl_easy_reset(h);  // keeps the connection cache
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  if (settings.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  }
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.reuse_connections) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (settings.ipv4_only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (settings.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent->c_str());
  if (settings.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
}

Error transport_error(const std::string& url, CURLcode code, const char* error_text) {
  std::string why = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  return Error(std::move(why)).context("error sending request for url (" + url + ")");
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
  if (settings.user_agent && !is_header_safe(*settings.user_agent)) {
    return Error("user agent holds a control character").context("build HTTP client");
  }
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return Error(curl_easy_strerror(g_curl_init_result)).context("build HTTP client");
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  Easy probe(curl_easy_init());
  if (!probe) return Error("could not create a transfer").context("build HTTP client");
  impl->idle.push_back(std::move(probe));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const auto failure = [&](const std::string& why) {
    return Error(why).context("error sending request for url (" + shown_url(request.url) + ")");
  };
  if (auto refused = unsendable_parts(request.url, request.method, request.headers)) return failure(*refused);
  Easy easy = impl_->take();
  if (!easy) return failure("could not create a transfer");
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  apply_settings(h, impl_->settings, error_text);
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  HttpResponse response;
  Transfer transfer{&response, request.body_limit};
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line.append(": ").append(value);
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl would add "Expect: 100-continue" to larger bodies; the platform
  // gets exactly the headers we name.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    // No body, no content type (libcurl would announce a form).
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (impl_->settings.reuse_connections && !repeatable(request.method)) {
    // On a kept connection that turns out dead before any reply, libcurl
    // sends the request again on a new one; the platform may have taken the
    // first and closed. A connection of its own is never "reused", so a
    // reply that never came is this call's transport error.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.truncated)) {
    Error failed = transport_error(request.url, code, error_text);
    impl_->give_back(std::move(easy));
    return failed;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  impl_->give_back(std::move(easy));
  return response;
}

}  // namespace tovik::net
