// The icons a tool launch hands the agent: the product icon built into the
// program, and each tool's own icon fetched once per address, both kept in
// the folder "icons" of the storage root.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/app/app_state.h"

namespace tovik::desktop {

inline constexpr char kIconsFolder[] = "icons";
inline constexpr char kProductIconFileName[] = "tovik-pellacor.png";
inline constexpr std::chrono::milliseconds kToolIconTimeout{12000};

// The built-in PNG.
std::string_view product_icon_bytes();

// <storage root>/icons/tovik-pellacor.png (the state's current root)
// holding exactly the built-in bytes: written (atomically) only when
// missing, unreadable or different. Errors: a built-in image that fails
// the icon check, and the write's.
Result<std::filesystem::path> ensure_product_icon_file(const AppState& app);

// "<module_id>-<first 16 hex digits of SHA-256 of the address>.png".
std::string tool_icon_file_name(std::string_view module_id, std::string_view address_text);

// The tool's icon for this address: a cached file that passes the icon
// check, else the address's image fetched (no authorisation, 12 s) and
// cached. None keeps the product icon: an address that fails its check, a
// module id that cannot be a file name, a failed fetch, a status outside
// 2xx (a redirect included), more than 2 MiB announced, or an image that
// fails its check. Only a failed write of the cache file is an error.
Result<std::optional<std::filesystem::path>> ensure_tool_icon_file(AppState& app, std::string_view module_id,
                                                                   std::string_view icon_url);

}  // namespace tovik::desktop
