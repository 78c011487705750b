/*
 * Opens an address with the desktop's default application through GIO and turns a GError into the
 * program's own error.
 */
#include "shell/url_opener.h"

#include <string>

#include <gio/gio.h>

#include "shell/glib_ptr.h"

namespace tovik::shell {

Status GioUrlOpener::open_url(std::string_view url) {
  const std::string text(url);
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) return {};
  GErrorPtr error(raw);
  return Error(error ? error->message : "the address could not be opened");
}

}  // namespace tovik::shell
