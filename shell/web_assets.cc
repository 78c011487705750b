/*
 * Serves the embedded web interface out of a GResource bundle. A lookup joins the prefix and the
 * request path into a resource name, fetches the bytes, and has the type chosen from the extension
 * by way of kTypes.
 */
#include "shell/web_assets.h"

#include <array>
#include <utility>

#include "base/text.h"
// Generated C without C++ linkage of its own.
extern "C" {
#include "shell/tovik_web.h"
}

namespace tovik::shell {

namespace {

// Module scripts are refused unless served with a script type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
}};

}  // namespace

WebAssets WebAssets::web() { return WebAssets(tovik_web_get_resource(), "/com/tovik/pellacor/web"); }

std::optional<WebAsset> WebAssets::find(std::string_view path) const {
  // Without its slash, "x/a.js" would be glued to the prefix as ".../webx/a.js", a name outside
  // the folder.
  if (!path.starts_with('/')) return std::nullopt;
  const std::string full = prefix_ + std::string(path);
  // No error is asked for, so any failed lookup counts as no such file. On success the caller owns
  // the reference, which GBytesPtr takes over below.
  GBytes* bytes = g_resource_lookup_data(bundle_, full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  return WebAsset{GBytesPtr(bytes), std::string(content_type_for(path))};
}

std::string_view content_type_for(std::string_view path) {
  // Only the last segment is searched, so "/v1.2/readme" has no extension instead of ".2/readme".
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lower-cased because kTypes is: "/Logo.PNG" is looked up as ".png".
  const std::string extension = ascii_lower(name.substr(dot));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace tovik::shell
