// The program's own origin, tovik://app: the page and its files come from
// memory through a URI scheme of the web context, registered as secure so
// the page is a secure context. Every response carries the content
// security policy as a header.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/web_assets.h"

namespace tovik::shell {

inline constexpr std::string_view kAppScheme = "tovik";
inline constexpr std::string_view kAppOrigin = "tovik://app";

// True for an address on the program's own origin.
bool is_app_address(std::string_view uri);

// Serves `assets` under tovik://app/ on `context` ("/" is "/index.html");
// another host of the scheme, or a path of no file, is answered 404.
void register_app_scheme(WebKitWebContext* context, WebAssets assets, std::string content_policy);

}  // namespace tovik::shell
