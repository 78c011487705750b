// The files of the web interface, embedded in the program at build time as
// a GResource bundle and served from memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "shell/glib_ptr.h"

namespace tovik::shell {

struct WebAsset {
  GBytesPtr bytes;
  std::string content_type;
};

class WebAssets {
 public:
  // The files of `bundle` below `prefix` ("/com/tovik/pellacor/web").
  WebAssets(GResource* bundle, std::string prefix) : bundle_(bundle), prefix_(std::move(prefix)) {}

  // The program's own interface: every file of web/.
  static WebAssets web();

  // The file at `path` below the prefix ("/index.html"); none when there is
  // no such file.
  std::optional<WebAsset> find(std::string_view path) const;

 private:
  GResource* bundle_;  // embedded: lives as long as the program
  std::string prefix_;
};

// The content type a file is served with, by its extension;
// "application/octet-stream" for one not known.
std::string_view content_type_for(std::string_view path);

}  // namespace tovik::shell
