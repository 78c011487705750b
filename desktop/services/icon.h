// Checks shared by the branding icon and the tool icons: where an icon may
// come from, and what its file must be.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "desktop/app/seams.h"

namespace tovik::desktop {

inline constexpr size_t kMaxIconBytes = 2097152;  // 2 MiB

// An https address on the download host, without user name or password,
// whose path begins "/downloads/assets/icons/"; else "软件图标地址无效".
Result<Url> validate_icon_url(std::string_view text, std::string_view download_host);

// 1 to 2 MiB of PNG showing a square of 32 to 512 pixels; else
// "软件图标文件无效" or "软件图标尺寸无效". The size in the image header is
// checked before any pixel is decoded, so a small file cannot make us
// allocate a huge image.
Status validate_icon_image(std::string_view bytes);

// The same checks, keeping the decoded picture.
Result<RgbaImage> decode_icon_image(std::string_view bytes);

}  // namespace tovik::desktop
