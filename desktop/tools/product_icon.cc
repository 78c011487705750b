/*
 * Supplies the icon path for a launch request in two ways. The built-in image is compared byte for
 * byte with its file and rewritten on a difference; a tool's own image is looked up by a name
 * derived from its address and downloaded only when the cached file is absent or fails the icon
 * check. An image passes validate_icon_image before it is written, and an empty result tells the
 * caller to stay with the built-in icon.
 */
#include "desktop/tools/product_icon.h"

#include "base/digest.h"
#include "desktop/services/icon.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

// One name of a single folder entry: what the install accepts anyway.
bool fits_one_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("\\/:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<fs::path> ensure_product_icon_file(const AppState& app) {
  TOVIK_TRY(validate_icon_image(product_icon_bytes()));
  fs::path path = app.storage.location.current() / kIconsFolder / kProductIconFileName;
  // The extra byte of limit keeps a longer file from passing as equal: were the read cut at the
  // image's own size, trailing bytes would go unseen.
  auto existing = platform::read_file(path, platform::Links::kFollow, product_icon_bytes().size() + 1);
  if (existing && *existing == product_icon_bytes()) return path;
  TOVIK_TRY(storage::write_file_atomic(path, product_icon_bytes()));
  return path;
}

std::string tool_icon_file_name(std::string_view module_id, std::string_view address_text) {
  return std::string(module_id) + "-" + sha256_hex(address_text).substr(0, 16) + ".png";
}

Result<std::optional<fs::path>> ensure_tool_icon_file(AppState& app, std::string_view module_id,
                                                      std::string_view icon_url) {
  auto url = validate_icon_url(icon_url, app.deployment.download_host);
  if (!url || !fits_one_file_name(module_id)) return std::nullopt;
  const std::string address = url->text();
  const fs::path path = app.storage.location.current() / kIconsFolder / tool_icon_file_name(module_id, address);

  if (auto cached = platform::read_file(path, platform::Links::kFollow, kMaxIconBytes + 1)) {
    if (validate_icon_image(*cached)) return std::optional<fs::path>(path);
    (void)storage::remove_file_if_exists(path);
  }

  net::HttpRequest request;
  request.url = address;
  request.body_limit = kMaxIconBytes + 1;
  request.timeout = kToolIconTimeout;
  auto response = app.http->send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // A reply without an announced length passes here, so the truncated flag and the image check on
  // the next line cover it.
  if (response->content_length && *response->content_length > kMaxIconBytes) return std::nullopt;
  if (response->truncated || !validate_icon_image(response->body)) return std::nullopt;
  TOVIK_TRY(storage::write_file_atomic(path, response->body));
  return std::optional<fs::path>(path);
}

}  // namespace tovik::desktop
