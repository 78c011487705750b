// The approvals the platform gave for packages tested here, kept in
// dev/approvals.json under the storage root: one object mapping
// "<module_id>@<version>" to the approved package's SHA-256 text.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/storage/current_root.h"

namespace tovik::desktop {

using Approvals = std::map<std::string, std::string>;

// <current storage root>/dev/approvals.json, the root asked for at each call.
std::filesystem::path approvals_path(const StorageLocation& location);

// "<module_id>@<version>".
std::string approval_key(std::string_view module_id, std::string_view version);

// The approvals on file. A missing or unreadable file, text that is not
// JSON, or JSON that is not an object of texts reads as none at all.
Approvals load_approvals(const StorageLocation& location);

// The whole object, two-space indented, keys in byte order, without a line
// end after the closing brace, replaced atomically (dev is created when
// missing). The write's error on failure.
Status save_approvals(const StorageLocation& location, const Approvals& approvals);

}  // namespace tovik::desktop
