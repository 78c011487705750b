// The records of tool and component installs: what a signed release
// manifest says, what an installed tool hands to its launch, and the small
// lenient reads of manifest members the installers share.
//
// Manifests stay JSON values (the signature covers their canonical text and
// every member is carried on, read or not); the installers read the members
// they need in a fixed order, each with its own failure text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

using json::Json;

inline constexpr char kManifestMissingPrefix[] = "发布清单缺少 ";
inline constexpr char kNoEntrypointDigest[] = "发布清单缺少入口哈希";

// "发布清单缺少 {member}".
Error manifest_missing(std::string_view member);

// The member when it is a JSON string; null otherwise (absent, another
// type, or a document that is no object).
const std::string* text_member(const Json& document, std::string_view key);
// The member when it is a JSON integer of at least 0.
std::optional<uint64_t> unsigned_member(const Json& document, std::string_view key);
// The member; null when absent or the document is no object.
const Json* member(const Json& document, std::string_view key);

// The members of a signed tool release manifest an install reads; the
// manifest itself goes on to the component install and .dependencies.json.
struct ReleaseManifest {
  std::string package_sha256;
  std::string package_url;
  uint64_t package_size = 0;  // 0: unknown (no size shortcut, no resume)
  std::string entrypoint;
  std::string executable_sha256;  // the `files` entry of `entrypoint`
  bool single_instance = true;
};

// Reads, in this order: package_sha256, package_url, package_size (an
// unsigned integer, else 0), entrypoint, its `files` entry
// ("发布清单缺少入口哈希"), single_instance (a boolean, else true). A missing
// or non-text package_sha256, package_url or entrypoint fails with
// "发布清单缺少 {member}".
Result<ReleaseManifest> read_release_manifest(const Json& manifest);

// The manifest's `entrypoint`, or "发布清单缺少 entrypoint".
Result<std::string> manifest_entrypoint(const Json& manifest);

// An installed tool release as its launch request needs it.
struct InstalledTool {
  std::string module_id;
  std::string version;  // the release version
  std::filesystem::path executable;
  std::string executable_sha256;
  std::string package_sha256;
  std::vector<Json> components;  // ComponentLaunch objects, in dependency order
  bool single_instance = true;
};

}  // namespace tovik::desktop
