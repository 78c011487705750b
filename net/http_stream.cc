/*
 * Runs one GET on a libcurl handle taken from the client and passes the body to the caller's
 * handlers while curl_easy_perform blocks. The first body piece makes on_stream_body call
 * give_head, so on_head can change the limit before any byte is counted. A StreamTransfer on the
 * stack of stream() carries the limit, the byte count and a handler's error from the callback back
 * to stream(), which builds its result from them and the curl code.
 */
#include <curl/curl.h>

#include "net/curl_easy.h"
#include "net/http_client.h"

namespace tovik::net {

namespace {

// What one stream knows while libcurl calls back into it.
struct StreamTransfer {
  CURL* easy;
  const StreamHandlers* handlers;
  StreamOutcome outcome;
  std::optional<uint64_t> limit;
  bool head_seen = false;
  std::optional<Error> failure;  // a handler's error

  // The final response's status and length: with redirects followed, the
  // first body byte (or the end of an empty body) belongs to it.
  bool give_head() {
    head_seen = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.head.status);
    curl_off_t length = -1;
    // libcurl gives -1 for an unknown length; content_length then stays empty, which keeps it
    // apart from a real length of 0.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      outcome.head.content_length = static_cast<uint64_t>(length);
    }
    if (!handlers->on_head) return true;
    Status taken = handlers->on_head(outcome.head, limit);
    if (taken) return true;
    failure = std::move(taken).error();
    return false;
  }
};

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  const size_t n = size * count;
  if (!t->head_seen && !t->give_head()) return 0;
  size_t take = n;
  if (t->limit) {
    // One byte past the limit is enough to know the body is too long.
    const uint64_t room = *t->limit + 1 - t->outcome.received;
    // With a limit of 10 and 8 bytes received, room is 3: a piece of 2 passes whole, a piece of 5
    // is cut to 3 and received ends at 11.
    if (take >= room) {
      take = static_cast<size_t>(room);
      t->outcome.over_limit = true;
    }
  }
  if (take > 0 && t->handlers->on_body) {
    Status written = t->handlers->on_body(std::string_view(data, take));
    if (!written) {
      t->failure = std::move(written).error();
      return 0;
    }
  }
  t->outcome.received += take;
  return t->outcome.over_limit ? 0 : n;  // 0 stops the transfer
}

}  // namespace

Result<StreamOutcome> HttpClient::stream(const StreamRequest& request, const StreamHandlers& handlers) {
  if (auto refused = unsendable_parts(request.url, "GET", request.headers)) {
    return Error(*refused).context("error sending request for url (" + shown_url(request.url) + ")");
  }
  Easy easy = impl_->take();
  if (!easy) {
    return Error("could not create a transfer").context("error sending request for url (" + request.url + ")");
  }
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  apply_settings(h, impl_->settings, error_text);

  StreamTransfer transfer{h, &handlers, {}, request.body_limit, false, std::nullopt};
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(impl_->settings.stream_buffer_size));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // error_text lives in this call's frame, while the handle goes back to the client.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Result<StreamOutcome> result = transfer.outcome;
  // A handler's error and a passed limit both stop libcurl with CURLE_WRITE_ERROR, so the record
  // is asked before the code.
  if (transfer.failure) {
    result = std::move(*transfer.failure);
  } else if (code == CURLE_WRITE_ERROR && transfer.outcome.over_limit) {
    result = transfer.outcome;
  } else if (code != CURLE_OK) {
    result = transport_error(request.url, code, error_text);
  } else if (!transfer.head_seen && !transfer.give_head()) {
    result = std::move(*transfer.failure);
  } else {
    result = transfer.outcome;
  }
  // Must come after give_head above, which still reads the response from this handle.
  impl_->give_back(std::move(easy));
  return result;
}

}  // namespace tovik::net
