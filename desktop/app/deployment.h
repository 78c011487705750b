// Where this installation finds its platform and whom it trusts: the API
// address, the download host, the release and update public keys, the
// digests of the built-in components and the CA file for TLS.
//
// The built-in values are placeholders under the reserved .example domain,
// with keys nobody holds, until the platform's real ones are known. A
// `deployment.json` beside the executable (written by packaging or by the
// local run) overrides any of them; members it leaves out keep their
// built-in value. The environment keeps its meaning on top:
// TOVIK_DESKTOP_SERVER replaces `server` at start-up, and
// TOVIK_RELEASE_PUBLIC_KEY_B64 replaces `release_public_key` at every
// verification.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::desktop {

inline constexpr std::string_view kBuiltInServer = "https://api.tovik-pellacor.example";
inline constexpr std::string_view kBuiltInDownloadHost = "download.tovik-pellacor.example";
// Standard Base64 of a 32-byte Ed25519 public key. Placeholder: the first
// curve point at or after the SHA-256 of "Tovik Pellacor placeholder release
// key" read as y (top bit cleared); nobody knows its private key.
inline constexpr std::string_view kBuiltInReleasePublicKey = "ceiPP1GsXy5nl3XCynq5TMeBeE56l5uU9Xt5lXtB6hE=";
// Standard Base64 of a minisign public-key text (comment line and key
// line). Placeholder: the same point as the release key, key id 0.
inline constexpr std::string_view kBuiltInUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBSEhvano5UnJGOHVa"
    "NWQxd3NwNnVVekhnWGhPZXBlYmxQVjdlWlY3UWVvUgo=";
// The built-in components, by id. Placeholder digests: no package matches.
inline constexpr std::string_view kDotnetComponentId = "tovik-dotnet8-wpf-x64";
inline constexpr std::string_view kMediaKitComponentId = "tovik-media-kit-x64";
inline constexpr std::string_view kPlaceholderDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline constexpr std::string_view kDeploymentFileName = "deployment.json";

struct Deployment {
  // The platform's API base address ("https://host[:port]").
  std::string server{kBuiltInServer};
  // A host name only: package addresses on the API host or on this host
  // are fetched from it, and icons must come from it.
  std::string download_host{kBuiltInDownloadHost};
  std::string release_public_key{kBuiltInReleasePublicKey};
  std::string update_public_key{kBuiltInUpdatePublicKey};
  // Component id -> SHA-256 of its built-in package, lowercase hex.
  std::map<std::string, std::string> component_digests{
      {std::string(kDotnetComponentId), std::string(kPlaceholderDigest)},
      {std::string(kMediaKitComponentId), std::string(kPlaceholderDigest)}};
  // Component id -> the size of that package in bytes. A size other than
  // the package's own would make every later install ask the download host
  // for the bytes past the package's end (the size is how a complete cache
  // file is recognised), so a deployment that ships its own packages gives
  // their sizes with their digests.
  std::map<std::string, uint64_t> component_sizes{{std::string(kDotnetComponentId), 69910263},
                                                  {std::string(kMediaKitComponentId), 73999791}};
  // Trusted roots in PEM for every HTTPS connection; empty: the system's.
  std::filesystem::path ca_file;

  // The host of `server`: package addresses on it go to the download host.
  std::string api_host() const;
};

// The built-in values overridden by the file `path` when it exists. Members
// of the file, all optional: "server", "download_host",
// "release_public_key", "update_public_key", "component_digests" and
// "component_sizes" (objects of the built-in component ids to be replaced)
// and "ca_file" (relative to the file's folder). The file is read with the strict reader and every
// value is checked; a bad file is "read deployment configuration {path}"
// over what is wrong with it, which the start-up makes fatal: a launcher
// that silently fell back to built-in keys or hosts would trust the wrong
// platform.
Result<Deployment> read_deployment(const std::filesystem::path& path);

// The folder of the running executable, where the installer places its
// resources and packaging writes deployment.json.
Result<std::filesystem::path> program_folder();

// read_deployment of deployment.json in program_folder().
Result<Deployment> load_deployment();

}  // namespace tovik::desktop
