// The shared-component releases the program knows without asking the
// platform. Their ids and versions are the program's own; the download
// host and each package's SHA-256 (the trust anchor of a release that
// carries no signature) and size are deployment configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::desktop {

struct BuiltinComponentRow {
  std::string_view component_id;
  std::string_view version;
};

inline constexpr BuiltinComponentRow kBuiltinComponentRows[] = {
    {"tovik-dotnet8-wpf-x64", "8.0.28"},
    {"tovik-media-kit-x64", "1.0.0"},
};

struct BuiltinComponent {
  std::string component_id;
  std::string version;
  std::string package_url;
  std::string package_sha256;
  uint64_t package_size = 0;
};

// "https://{host}/downloads/components/{id}/{version}.tvcomp".
std::string builtin_component_url(std::string_view download_host, std::string_view id, std::string_view version);

}  // namespace tovik::desktop
