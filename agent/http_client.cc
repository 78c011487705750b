/*
 * Sends JSON by POST through libcurl and decodes the JSON that comes back. HttpClient::create sets
 * up libcurl for the process, post_json performs one blocking transfer on a handle of its own, and
 * post_platform_api adds the checks on status and body. A client holds only its time-out, so
 * concurrent calls share no transfer state. Failures travel as Error values that gain context on
 * the way up.
 */
#include "agent/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "core/json/writer.h"

namespace tovik::agent {

namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any other number than
// the bytes offered makes it abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::chrono::milliseconds timeout) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // Global set-up runs once per process, whichever thread comes first. Its result stays in `init`,
  // so after a failure each later create fails the same way.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error(curl_easy_strerror(init)).context("build HTTP client");
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<HttpClient>(new HttpClient(timeout));
}

Result<HttpReply> HttpClient::post_json(const std::string& url, std::string_view body) const {
  // One handle per request: the uploader posts once every few seconds at
  // most, and nothing is shared between threads.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error("could not create a transfer");
  CURL* h = easy.get();
  HttpReply reply;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // "Expect:" without a value removes the header libcurl may add to larger posts, and with it the
  // wait for a "100 Continue" reply.
  for (const char* header : {"Content-Type: application/json", "Accept: application/json", "Expect:"}) {
    // On failure the old list is untouched and `headers` still frees it. On success the result is
    // normally the same head pointer, so it must be released before the reset, or the reset would
    // free the list it is about to hold.
    curl_slist* more = curl_slist_append(headers.get(), header);
    if (!more) return Error("could not build the request headers");
    headers.release();
    headers.reset(more);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy, so `body` must stay valid until the transfer
  // ends. The explicit size is needed because a string_view need not end in a zero byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // libcurl does not fill the error buffer for every failure; the generic text for the code
    // stands in when it is empty.
    return Error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)))
        .context("error sending request for url (" + url + ")");
  }
  // libcurl writes through a long pointer here, which is why HttpReply::status is a long.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Result<json::Json> post_platform_api(std::string_view server, const HttpClient& client, std::string_view path,
                                     const json::Json& body) {
  const std::string url = std::string(server) + std::string(path);
  auto reply = client.post_json(url, json::canonical(body));
  if (!reply) return std::move(reply).error().context("call Tovik API");
  // A redirect is not followed and passes this check, so a 302 with an HTML page fails below as a
  // decode error.
  if (reply->status >= 400 && reply->status <= 599) {
    return Error("HTTP status " + std::to_string(reply->status) + " for url (" + url + ")");
  }
  auto value = json::parse(reply->body);
  if (!value) return std::move(value).error().context("decode API response");
  return std::move(*value);
}

}  // namespace tovik::agent
