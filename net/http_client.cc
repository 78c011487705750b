#include "net/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace tovik::net {

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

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

}  // namespace

struct HttpClient::Impl {
  HttpSettings settings;
  std::mutex mutex;
  // Idle handles; each keeps its own cache of open connections.
  std::vector<Easy> idle;

  Easy take() {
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
  void give_back(Easy easy) {
    if (!settings.reuse_connections) return;
    std::lock_guard lock(mutex);
    idle.push_back(std::move(easy));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return Error("build HTTP client").context(curl_easy_strerror(g_curl_init_result));
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  Easy probe(curl_easy_init());
  if (!probe) return Error("build HTTP client");
  impl->idle.push_back(std::move(probe));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const auto failure = [&](const std::string& why) {
    return Error(why).context("error sending request for url (" + request.url + ")");
  };
  Easy easy = impl_->take();
  if (!easy) return failure("could not create a transfer");
  CURL* h = easy.get();
  curl_easy_reset(h);  // keeps the connection cache

  HttpResponse response;
  Transfer transfer{&response, request.body_limit};
  char error_text[CURL_ERROR_SIZE] = {0};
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
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->settings.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (!impl_->settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->settings.ca_file.c_str());
  if (!impl_->settings.reuse_connections) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.truncated)) {
    std::string why = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    impl_->give_back(std::move(easy));
    return failure(why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  impl_->give_back(std::move(easy));
  return response;
}

}  // namespace tovik::net
