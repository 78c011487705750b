// PNG files made on the spot for icon tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovik::test {

// A width x height RGBA PNG; with `total_size` set, padded with a private
// ancillary chunk to exactly that many bytes.
std::string make_png(uint32_t width, uint32_t height, size_t total_size = 0);

}  // namespace tovik::test

namespace tovik::test {

// The same file with its header claiming another size (header CRC fixed).
std::string with_header_size(std::string png, uint32_t width, uint32_t height);

}  // namespace tovik::test
