/*
 * Makes PNG files in memory and edits their bytes directly. libpng encodes a generated pixel
 * pattern, then a padding chunk can go in before the end, or the header's size fields can be
 * overwritten. Both edits compute the CRC of the chunk they touch, because decoders check it.
 */
#include "tests/support/png_fixture.h"

#include <png.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace tovik::test {

namespace {

// PNG stores integers high byte first: 258 becomes 00 00 01 02.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string make_png(uint32_t width, uint32_t height, size_t total_size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  png_alloc_size_t size = 0;
  // With no memory given, this call only reports the size needed; the second call writes the file
  // and sets the size really used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("make_png: size");
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("make_png: write");
  }
  png.resize(size);
  if (total_size == 0) return png;
  // Even an empty chunk takes 12 bytes: length, type and CRC, 4 each. A 100-byte image can thus be
  // padded to 112 bytes or more, but not to 105.
  if (total_size < png.size() + 12) throw std::runtime_error("make_png: too small to pad");
  // Insert "prVt" before IEND (the last 12 bytes).
  const size_t data_size = total_size - png.size() - 12;
  std::string chunk;
  put32(chunk, static_cast<uint32_t>(data_size));
  chunk += "prVt";
  chunk.append(data_size, 'x');
  // The CRC covers type and data but not the length field, so it starts at byte 4.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  put32(chunk, static_cast<uint32_t>(crc));
  png.insert(png.size() - 12, chunk);
  return png;
}

}  // namespace tovik::test

namespace tovik::test {

std::string with_header_size(std::string png, uint32_t width, uint32_t height) {
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
  std::string fields;
  put32(fields, width);
  put32(fields, height);
  png.replace(16, 8, fields);
  // Covers "IHDR" and its 13 data bytes, 17 bytes from offset 12, so the CRC itself sits at 12 +
  // 17 = 29.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  std::string crc_bytes;
  put32(crc_bytes, static_cast<uint32_t>(crc));
  png.replace(29, 4, crc_bytes);
  return png;
}

}  // namespace tovik::test
