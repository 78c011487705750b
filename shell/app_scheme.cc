/*
 * Answers the web view's requests for the program's own pages out of assets held in memory.
 * Registration moves the assets and the policy text into one heap-allocated Server, which the
 * context passes to serve with each request and releases through destroy_server. A request is
 * checked for its origin, its path is decoded and looked up, and both outcomes, a file or a 404,
 * go through finish, so the policy header is on either.
 */
#include "shell/app_scheme.h"

#include <cstring>

namespace tovik::shell {

namespace {

struct Server {
  WebAssets assets;
  std::string policy;
};

void finish(WebKitURISchemeRequest* request, const Server& server, int status, GBytes* bytes,
            std::string_view content_type) {
  // The stream takes its own reference to the bytes, so the caller may drop its one once this
  // returns, even if the body is still being read.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  // The response takes the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", server.policy.c_str());
  // The page's fetches read the type from the headers.
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const Server& server = *static_cast<const Server*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<WebAsset> asset;
  if (is_app_address(uri)) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    GCharPtr decoded(g_uri_unescape_string(path.c_str(), nullptr));
    // Decoding gives null for a malformed escape, which leaves the asset unset and ends as a 404.
    if (decoded) asset = server.assets.find(decoded.get());
  }
  if (!asset) {
    static constexpr char kNotFound[] = "not found";
    GBytesPtr body(g_bytes_new_static(kNotFound, sizeof(kNotFound) - 1));
    finish(request, server, 404, body.get(), "text/plain");
    return;
  }
  finish(request, server, 200, asset->bytes.get(), asset->content_type);
}

void destroy_server(gpointer data) { delete static_cast<Server*>(data); }

}  // namespace

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_app_scheme(WebKitWebContext* context, WebAssets assets, std::string content_policy) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         new Server{std::move(assets), std::move(content_policy)}, destroy_server);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace tovik::shell
