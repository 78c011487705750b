#include "base/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_signer.h"

namespace tovik {
namespace {

// 32 little-endian bytes of a small y, with the sign bit of x.
std::string key_of_y(unsigned y, bool sign = false) {
  std::string key(32, '\0');
  key[0] = static_cast<char>(y & 0xff);
  key[1] = static_cast<char>(y >> 8);
  if (sign) key[31] = static_cast<char>(0x80);
  return key;
}

// The 32 little-endian bytes of a 256-bit number given in big-endian hex.
std::string le_bytes(const std::string& hex) {
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; ++i) out[31 - i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(Ed25519, DecompressionIsTheSquareTest) {
  // Whether (y^2 - 1) / (d y^2 + 1) is a square mod p, worked out apart
  // from this code.
  const std::pair<unsigned, bool> cases[] = {
      {0, true}, {1, true},  {2, false}, {3, true}, {4, true},  {5, true},
      {6, true}, {7, false}, {8, false}, {9, true}, {10, true}, {11, false},
  };
  for (const auto& [y, on_curve] : cases) {
    SCOPED_TRACE(y);
    EXPECT_EQ(ed25519::decompresses(key_of_y(y)), on_curve);
    // The sign bit chooses x or -x, never whether there is one.
    EXPECT_EQ(ed25519::decompresses(key_of_y(y, true)), on_curve);
  }
  // y is read mod p: p + 1 is 1 again, 2^255 - 1 is 18 (p - 1 = -1 is on
  // the curve, p - 2 is not).
  EXPECT_TRUE(ed25519::decompresses(le_bytes("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee")));
  EXPECT_TRUE(ed25519::decompresses(le_bytes("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec")));
  EXPECT_FALSE(ed25519::decompresses(le_bytes("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeb")));
  EXPECT_EQ(ed25519::decompresses(std::string(32, '\xff')), ed25519::decompresses(key_of_y(18, true)));
  EXPECT_FALSE(ed25519::decompresses(std::string(31, '\0')));

  // Every real public key is a point.
  for (int i = 0; i < 50; ++i) {
    test::TestSigner signer;
    EXPECT_TRUE(ed25519::decompresses(signer.public_key()));
  }
}

TEST(Ed25519, ScalarBelowTheGroupOrder) {
  const std::string l = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";
  const std::string l_minus_1 = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ec";
  const std::string l_plus_1 = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ee";
  const std::pair<std::string, bool> cases[] = {
      {std::string(32, '\0'), true},
      {le_bytes(l_minus_1), true},
      {le_bytes(l), false},
      {le_bytes(l_plus_1), false},
      {std::string(32, '\xff'), false},
      {le_bytes("0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ed25519::scalar_is_canonical(std::string(32, 'R') + cases[i].first), cases[i].second);
  }
  EXPECT_FALSE(ed25519::scalar_is_canonical(std::string(63, '\0')));
}

TEST(Ed25519, VerifiesWhatTheKeySigned) {
  test::TestSigner signer;
  test::TestSigner other;
  const std::string message = "{\"a\":1}";
  const std::string signature = signer.sign(message);
  EXPECT_TRUE(ed25519::scalar_is_canonical(signature));
  EXPECT_TRUE(ed25519::verify(signer.public_key(), message, signature));
  EXPECT_FALSE(ed25519::verify(other.public_key(), message, signature));
  EXPECT_FALSE(ed25519::verify(signer.public_key(), "{\"a\":2}", signature));
  for (size_t byte : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE(byte);
    std::string corrupted = signature;
    corrupted[byte] = static_cast<char>(corrupted[byte] ^ 0x01);
    EXPECT_FALSE(ed25519::verify(signer.public_key(), message, corrupted));
  }
  EXPECT_TRUE(ed25519::verify(signer.public_key(), "", signer.sign("")));
}

}  // namespace
}  // namespace tovik
