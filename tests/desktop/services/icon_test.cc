/*
 * Tests the rules for a software icon in two stages: its address, held against one permitted host
 * and folder, and its bytes, held against limits of format, length and shape. message_of turns
 * each outcome into text, "<ok>" for a success, so accepted and refused cases can share a table.
 * Refusals of an image come with two texts, one for the file and one for its dimensions, which
 * lets a test see which check answered.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/services/icon.h"
#include "tests/support/expect.h"
#include "tests/support/png_fixture.h"

namespace tovik::desktop {
namespace {

using test::make_png;
using test::message_of;

TEST(IconUrl, Rules) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"https://dl.example.com/downloads/assets/icons/a.png", "<ok>"},
      {"https://dl.example.com/downloads/assets/icons/", "<ok>"},
      {"HTTPS://DL.Example.com:8443/downloads/assets/icons/a.png?v=2#x", "<ok>"},
      // credentials would go out as an Authorization header
      {"https://u:p@dl.example.com/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://u@dl.example.com/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://:p@dl.example.com/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://@dl.example.com/downloads/assets/icons/a.png", "<ok>"},
      {"http://dl.example.com/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://cdn.example.com/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://dl.example.com.evil.test/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://dl.example.com@evil.test/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"https://dl.example.com/downloads/assets/icon/a.png", "软件图标地址无效"},
      {"https://dl.example.com/downloads/assets/icons/../../secret", "软件图标地址无效"},
      {"https://dl.example.com/downloads/assets/icons/%2e%2e/x", "软件图标地址无效"},
      {"/downloads/assets/icons/a.png", "软件图标地址无效"},
      {"", "软件图标地址无效"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(message_of(validate_icon_url(cases[i].url, "dl.example.com")), cases[i].message);
  }
}

TEST(IconImage, Rules) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Images must be square, 32 to 512 pixels a side, and at most 2 * 1024 * 1024 = 2097152 bytes
  // long. The JPEG and ICO prefixes pass their lengths, 11 and 6, because a plain C string would
  // end at the first zero byte.
  const Case cases[] = {
      {"32x32", make_png(32, 32), "<ok>"},
      {"512x512 of exactly 2 MiB", make_png(512, 512, 2097152), "<ok>"},
      {"one byte over 2 MiB", make_png(64, 64, 2097153), "软件图标文件无效"},
      {"empty", "", "软件图标文件无效"},
      {"31x31", make_png(31, 31), "软件图标尺寸无效"},
      {"513x513", make_png(513, 513), "软件图标尺寸无效"},
      {"64x32", make_png(64, 32), "软件图标尺寸无效"},
      {"JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(100, '\0'), "软件图标文件无效"},
      {"ICO", std::string("\x00\x00\x01\x00\x01\x00", 6) + std::string(100, '\0'), "软件图标文件无效"},
      {"cut short", make_png(64, 64).substr(0, 60), "软件图标文件无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(validate_icon_image(c.bytes)), c.message);
  }
}

TEST(IconImage, HeaderSizeCheckedBeforeDecoding) {
  // A file of a few hundred bytes whose header claims 60000 x 60000 pixels
  // is refused by its header, never inflated into gigabytes of pixels.
  const std::string small = make_png(32, 32);
  // Decoded at four bytes a pixel this would need 14.4 GB. The dimension text, not the file text,
  // shows that the header check answered.
  EXPECT_EQ(message_of(validate_icon_image(test::with_header_size(small, 60000, 60000))), "软件图标尺寸无效");
  EXPECT_EQ(message_of(validate_icon_image(test::with_header_size(small, 60000, 30000))), "软件图标尺寸无效");
  // A header within the limits whose data does not match is no image.
  EXPECT_EQ(message_of(validate_icon_image(test::with_header_size(small, 512, 512))), "软件图标文件无效");
  // The control: writing the true size back is accepted, so the refusals above come from the
  // numbers and not from the rewriting itself.
  EXPECT_EQ(message_of(validate_icon_image(test::with_header_size(small, 32, 32))), "<ok>");
}

TEST(IconImage, DecodesPixels) {
  auto image = decode_icon_image(make_png(40, 40));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 40u);
  EXPECT_EQ(image->height, 40u);
  EXPECT_EQ(image->pixels.size(), 40u * 40u * 4u);
  // Looks at the second byte of the first pixel, since a blank buffer of the right size would pass
  // the checks above.
  EXPECT_EQ(static_cast<uint8_t>(image->pixels[1]), 7u);
}

}  // namespace
}  // namespace tovik::desktop
