/*
 * Checks an icon's address and its PNG data. Decoding takes two steps on one libpng image: the
 * header is read and its size judged, then the pixels go into a buffer whose size is thereby
 * bounded. Validation alone runs the same full decode and drops the picture, so both accept the
 * same files.
 */
#include "desktop/services/icon.h"

#include <png.h>

#include <memory>

namespace tovik::desktop {

namespace {

constexpr const char* kBadAddress = "软件图标地址无效";
constexpr const char* kBadFile = "软件图标文件无效";
constexpr const char* kBadSize = "软件图标尺寸无效";
// The closing slash keeps out sibling folders such as "/downloads/assets/icons-old/".
constexpr std::string_view kIconPath = "/downloads/assets/icons/";

// Releases libpng's read state on the early returns too, such as a refused size between the two
// reads.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

}  // namespace

Result<Url> validate_icon_url(std::string_view text, std::string_view download_host) {
  auto url = parse_url(text);
  // An icon fetch carries no authorization: credentials in the address
  // would go out as a Basic header.
  if (!url || url->scheme != "https" || !url->host || *url->host != download_host ||
      !url->path.starts_with(kIconPath) || !url->username.empty() || !url->password.empty()) {
    return Error(kBadAddress);
  }
  return std::move(*url);
}

Result<RgbaImage> decode_icon_image(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxIconBytes) return Error(kBadFile);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  // Reads the signature and the header only.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return Error(kBadFile);
  if (image.width != image.height || image.width < 32 || image.width > 512) return Error(kBadSize);
  // libpng converts other colour types to this one, four bytes a pixel: 32 by 32 takes 4096 bytes,
  // 512 by 512 takes 1048576.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return Error(kBadFile);
  return out;
}

Status validate_icon_image(std::string_view bytes) {
  auto image = decode_icon_image(bytes);
  if (!image) return std::move(image).error();
  return {};
}

}  // namespace tovik::desktop
