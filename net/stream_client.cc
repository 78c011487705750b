/*
 * Performs streaming GETs on one curl handle that a client owns and reuses. create() checks the
 * user agent, initialises libcurl and makes the handle; get() resets that handle, applies the
 * settings anew and blocks in curl_easy_perform. Meanwhile on_body receives the pieces, calls
 * give_head before the first one, holds the count against the limit and passes the bytes on. A
 * Transfer on the stack of get() links the two and tells get() why a transfer was stopped.
 */
#include "net/stream_client.h"

#include <curl/curl.h>

#include <mutex>

namespace tovik::net {

namespace {

// Shared by the whole process: the initialisation runs once, and its stored result makes later
// create() calls report the same failure.
std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool is_header_safe(std::string_view text) {
  for (char ch : text) {
    // Compared as unsigned, because a char above 0x7F may be negative and would then count as a
    // control character; UTF-8 bytes pass.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// What one transfer knows while libcurl calls back into it.
struct Transfer {
  CURL* easy;
  const StreamHandlers* handlers;
  StreamOutcome outcome;
  std::optional<uint64_t> limit;
  bool head_seen = false;
  std::optional<Error> failure;  // a handler's error

  // Runs from on_body at the first piece, or from get() when no piece came; head_seen keeps it to
  // one run. False means that failure is set.
  bool give_head() {
    head_seen = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.head.status);
    curl_off_t length = -1;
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

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_seen && !t->give_head()) return 0;
  size_t take = n;
  if (t->limit) {
    // One byte past the limit is enough to know the body is too long.
    const uint64_t room = *t->limit + 1 - t->outcome.received;
    // With a limit of 100 and 100 bytes received, room is 1: one more byte is handed over, sets
    // over_limit and brings received to 101. A body of exactly 100 bytes does not get here.
    if (take >= room) {
      take = static_cast<size_t>(room);
      t->outcome.over_limit = true;
    }
  }
  if (take > 0 && t->handlers->on_body) {
    Status written = t->handlers->on_body(std::string_view(data, take));
    if (!written) {
      // Kept in the record because libcurl itself reports just CURLE_WRITE_ERROR for the 0
      // returned.
      t->failure = std::move(written).error();
      return 0;
    }
  }
  t->outcome.received += take;
  return t->outcome.over_limit ? 0 : n;  // 0 stops the transfer
}

}  // namespace

struct StreamClient::Impl {
  StreamSettings settings;
  Easy easy;
};

StreamClient::StreamClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it.
StreamClient::~StreamClient() = default;
// A moved-from client has no Impl, so get() must not be called on it.
StreamClient::StreamClient(StreamClient&&) noexcept = default;
StreamClient& StreamClient::operator=(StreamClient&&) noexcept = default;

Result<StreamClient> StreamClient::create(StreamSettings settings) {
  if (settings.user_agent && !is_header_safe(*settings.user_agent)) {
    return Error("user agent holds a control character").context("build HTTP client");
  }
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return Error(curl_easy_strerror(g_curl_init_result)).context("build HTTP client");
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->easy.reset(curl_easy_init());
  if (!impl->easy) return Error("could not create a transfer").context("build HTTP client");
  return StreamClient(std::move(impl));
}

Result<StreamOutcome> StreamClient::get(const StreamRequest& request, const StreamHandlers& handlers) {
  const StreamSettings& s = impl_->settings;
  CURL* h = impl_->easy.get();
  // Also drops the last call's pointers to its transfer and header list, so every option has to be
  // set again below.
  curl_easy_reset(h);  // keeps the connection cache

  Transfer transfer{h, &handlers, {}, request.body_limit, false, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // To libcurl a timeout of 0 means no time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  if (s.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  }
  if (s.ipv4_only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (s.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent->c_str());
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(s.buffer_size));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(headers);
  // The handle outlives error_text, which ends with this call.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.failure) return std::move(*transfer.failure);
  if (code == CURLE_WRITE_ERROR && transfer.outcome.over_limit) return transfer.outcome;
  if (code != CURLE_OK) {
    // libcurl can fail without writing to the buffer, which then still starts with the zero set
    // above.
    std::string why = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return Error(why).context("error sending request for url (" + request.url + ")");
  }
  // The transfer succeeded without a body byte, so on_head is asked now and can still refuse the
  // response.
  if (!transfer.head_seen && !transfer.give_head()) return std::move(*transfer.failure);
  return transfer.outcome;
}

}  // namespace tovik::net
