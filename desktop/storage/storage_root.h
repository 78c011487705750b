// The storage root: the folder of bulky data (installed tools and
// components, their packages, tool data, developer files, update downloads)
// with its seven managed folders, its marker, and its record storage.json in
// the account configuration folder.
//
// Path forms here are POSIX ones: a full path is an absolute path, the disk
// root is "/", "/" is the one separator and comparison keys are exact bytes
// (Linux file names are case-sensitive). A Windows build keeps drive and
// share prefixes, takes "\" as a separator too and folds case in the key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "desktop/storage/storage_hooks.h"

namespace tovik::desktop {

// Always handled in this order.
inline constexpr std::array<std::string_view, 7> kManagedFolders = {
    "components", "component-packages", "tools", "packages", "data", "dev", "desktop-update-cache"};

inline constexpr std::string_view kMarkerName = ".tovik-storage-v1";
inline constexpr std::string_view kStorageConfigName = "storage.json";
inline constexpr std::string_view kProduct = "tovik-pellacor";

struct StorageMarker {
  uint32_t schema_version = 1;
  std::string product{kProduct};
};
constexpr auto json_record(std::type_identity<StorageMarker>) {
  using namespace json;
  return record<StorageMarker>("StorageMarker", field("schema_version", &StorageMarker::schema_version),
                               field("product", &StorageMarker::product));
}

struct StorageConfig {
  uint32_t schema_version = 1;
  std::string root;
};
constexpr auto json_record(std::type_identity<StorageConfig>) {
  using namespace json;
  return record<StorageConfig>("StorageConfig", field("schema_version", &StorageConfig::schema_version),
                               field("root", &StorageConfig::root));
}

// Lexical only, no file-system access: "." dropped, ".." removes the
// component before it (never above the root), single separators, no
// trailing separator.
std::filesystem::path normalize_path(const std::filesystem::path& path);
// The normalised path as text without trailing separators.
std::string path_compare_key(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` lies below `outer` (not when they are the same). The
// container comes first, as in every path check of the program.
bool path_contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Where `path` lies in `folder` judged by the file objects, not the text:
// the components of `path` below the nearest of its existing ancestors
// (itself included) that is `folder` itself, reached perhaps through a link
// or another mount; empty when `path` is `folder`. None when no ancestor is
// `folder`, or `folder` cannot be reached.
std::optional<std::filesystem::path> identity_relative(const std::filesystem::path& path,
                                                       const std::filesystem::path& folder);

// The normalised candidate, or the refusal; no file-system access. The
// system folders are the system's unless `hooks` replaces them.
Result<std::filesystem::path> validate_storage_root(const std::filesystem::path& candidate,
                                                    const std::filesystem::path& config_dir,
                                                    const StorageHooks& hooks = kNoStorageHooks);

// <installation folder>/工具数据, else <configuration folder>/storage.
std::filesystem::path default_storage_root(const std::filesystem::path& config_dir,
                                           const std::optional<std::filesystem::path>& install_dir);

// Any managed folder present (links followed): the old layout kept them in
// the account configuration folder itself.
bool has_managed_dirs(const std::filesystem::path& folder);

bool has_storage_marker(const std::filesystem::path& root);

// The entries among `names` (of the folder `root`) that are the marker's own
// leftover temporary files: a crash while the marker was written leaves
// one, and they never count as other content. None when anything else is
// there, the marker itself counting as something else unless
// `marker_allowed`.
std::optional<std::vector<std::string>> marker_leftovers(const std::filesystem::path& root,
                                                         const std::vector<std::string>& names, bool marker_allowed);

// Validates, creates, refuses a link or a folder holding anything without a
// valid marker (but for the marker's own leftover temporary files, removed
// once the marker is written), writes the marker when missing. Gives the
// normalised root.
Result<std::filesystem::path> prepare_storage_root(const std::filesystem::path& root,
                                                   const std::filesystem::path& config_dir,
                                                   const StorageHooks& hooks = kNoStorageHooks);

// The recorded root (validated), none without a record.
Result<std::optional<std::filesystem::path>> load_storage_config(const std::filesystem::path& config_dir,
                                                                 const StorageHooks& hooks = kNoStorageHooks);
Status save_storage_config(const std::filesystem::path& config_dir, const std::filesystem::path& root,
                           const StorageHooks& hooks = kNoStorageHooks);

}  // namespace tovik::desktop
