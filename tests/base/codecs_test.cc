/*
 * Pins down the base64, SHA-256 and UUID helpers by their exact output. Encodings, digests and
 * refusal messages are compared as whole strings, so a reworded message fails here as surely as a
 * wrong byte. UUIDs differ from call to call, so matches() checks their shape and a set checks
 * that none repeats.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "base/uuid.h"
#include "tests/support/expect.h"

namespace tovik {
namespace {

using test::message_of;

TEST(Base64, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(*base64_decode(encoded), plain);
  }
  std::string all;
  // Covers the zero byte and the bytes above 127. 256 bytes are 85 groups of three and one left
  // over, so the padded ending is exercised too.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
  // The bits 111110 111111 1111 are filled up with two zeros and give 62, 63 and 60, written `+`,
  // `/` and `8`. This pins the two symbols in which base64 alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Offsets count from 0 and symbols are shown as byte values. In `Zh==` the `h` is 33, binary
  // 100001; one byte uses only its top two bits, so the low four must be zero, as in `Zg==`.
  const Case cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm8", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of(base64_decode(c.text)), c.message);
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Lowercase hex with hyphens where `pattern` has them, 4 where it has 4,
// one of 89ab where it has y.
bool matches(const std::string& s, std::string_view pattern) {
  // Equal lengths keep pattern[i] in range below.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (pattern[i]) {
      case '-':
        if (c != '-') return false;
        break;
      case '4':
        if (c != '4') return false;
        break;
      case 'y':
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (!hex) return false;
    }
  }
  return true;
}

TEST(Uuid, VersionFourForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string a = uuid_v4();
    std::string b = uuid_v4_simple();
    EXPECT_TRUE(matches(a, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx")) << a;
    EXPECT_TRUE(matches(b, "xxxxxxxxxxxx4xxxyxxxxxxxxxxxxxxx")) << b;
    seen.insert(a);
    seen.insert(b);
  }
  // The two forms differ in length and can't equal each other, so a shortfall means a repeat
  // within one form.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tovik
