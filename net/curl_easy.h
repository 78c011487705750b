// What the transport's requests and streams share inside net/: the
// libcurl handles, one way of applying the settings to a transfer, and
// the transport's error text. Never included outside net/.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace tovik::net {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct HttpClient::Impl {
  HttpSettings settings;
  std::mutex mutex;
  // Idle handles; each keeps its own cache of open connections.
  std::vector<Easy> idle;

  Easy take();
  void give_back(Easy easy);
};

// Resets the handle (keeping its connections) and applies every setting
// of the client; the caller adds its request's own options.
void apply_settings(CURL* easy, const HttpSettings& settings, char* error_text);

// Why a request cannot go out as libcurl takes it (libcurl reads the
// address, the method and each header as C strings), or none.
std::optional<std::string> unsendable_parts(std::string_view url, std::string_view method,
                                            const std::vector<std::pair<std::string, std::string>>& headers);

// The address as a message may show it: control bytes percent-encoded.
std::string shown_url(std::string_view url);

// "error sending request for url (URL)" over libcurl's text.
Error transport_error(const std::string& url, CURLcode code, const char* error_text);

}  // namespace tovik::net
