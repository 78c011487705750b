// minisign keys and signatures made by Debian's minisign, checked by ours.
#include "desktop/update/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/desktop/update/update_world.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::MinisignKey;

// There are two layers of Base64: the outer one wraps the whole two-line key text, and the second
// line inside is Base64 again, which the parser decodes.
MinisignPublicKey key_of(const MinisignKey& key) {
  auto text = base64_decode(key.public_key_base64());
  EXPECT_TRUE(text);
  auto parsed = parse_minisign_public_key(*text);
  EXPECT_TRUE(parsed) << parsed.error().one_line();
  return *parsed;
}

// Unwraps the outer Base64 as key_of does, leaving the four-line signature text for the parser.
MinisignSignature signature_of(const std::string& base64) {
  auto text = base64_decode(base64);
  EXPECT_TRUE(text);
  auto parsed = parse_minisign_signature(*text);
  EXPECT_TRUE(parsed) << parsed.error().one_line();
  return *parsed;
}

TEST(Minisign, BothFormsOfTheToolVerifyAndOneChangedByteFails) {
  MinisignKey key;
  // The script lines take 25 bytes, so offset 50000, changed below, falls among the x's.
  const std::string file = "#!/bin/sh\necho installer\n" + std::string(100000, 'x');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const MinisignSignature signature = signature_of(key.sign_base64(file, legacy));
    EXPECT_EQ(signature.prehashed, !legacy);
    EXPECT_EQ(chain_of(verify_minisign(key_of(key), signature, file)), "<ok>");
    std::string changed = file;
    // Flipping the lowest bit turns an x into a y and keeps the length, so only the signature can
    // tell the two files apart.
    changed[50000] ^= 1;
    EXPECT_EQ(chain_of(verify_minisign(key_of(key), signature, changed)), "signature does not match the file");
  }
}

TEST(Minisign, AnotherKeyOrAnAlteredTrustedCommentIsRefused) {
  MinisignKey key;
  MinisignKey other;
  const std::string file = "payload";
  const MinisignSignature signature = signature_of(key.sign_base64(file));
  // The key id is compared before the signature, which gives a wrong key its own message.
  EXPECT_EQ(chain_of(verify_minisign(key_of(other), signature, file)), "the signature was made with another key");

  // Another key under the signer's id: the signature itself must fail.
  MinisignPublicKey impostor = key_of(other);
  impostor.key_id = key_of(key).key_id;
  EXPECT_EQ(chain_of(verify_minisign(impostor, signature, file)), "signature does not match the file");

  MinisignSignature altered = signature;
  // The signature over the file still holds here; the global signature is the one that covers the
  // trusted comment.
  altered.trusted_comment += " mandatory";
  EXPECT_EQ(chain_of(verify_minisign(key_of(key), altered, file)),
            "global signature does not match the trusted comment");
}

TEST(Minisign, MalformedTextsAreRefused) {
  MinisignKey key;
  const std::string good = *base64_decode(key.sign_base64("x"));
  // Skips n newlines and returns the text up to the next one. On a last line without a newline
  // find gives npos, and substr then runs to the end.
  const auto line = [&](int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  const std::string l0 = line(0), l1 = line(1), l2 = line(2), l3 = line(3);
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines may end in CRLF and the last newline may be missing. 74 bytes make 100 Base64
  // characters, so the added space, byte 32, is reported at offset 100. "Ex" plus 72 bytes has the
  // right length and fails on the algorithm alone, while "Ed" plus 71 gives 73 bytes and fails on
  // the length.
  const Case cases[] = {
      {l0 + "\n" + l1 + "\n" + l2 + "\n" + l3 + "\n", "<ok>"},
      {l0 + "\r\n" + l1 + "\r\n" + l2 + "\r\n" + l3, "<ok>"},
      {l1 + "\n" + l1 + "\n" + l2 + "\n" + l3, "the signature's first line is no untrusted comment"},
      {l0 + "\n" + l1 + " \n" + l2 + "\n" + l3, "the signature is not Base64: Invalid symbol 32, offset 100."},
      {l0 + "\n" + l1 + "\n" + l0 + "\n" + l3, "the signature's third line is no trusted comment"},
      {l0 + "\n" + l1 + "\n" + l2, "a minisign signature has four lines"},
      {l0 + "\n" + base64_encode("Ex" + std::string(72, 'a')) + "\n" + l2 + "\n" + l3, "unknown signature algorithm"},
      {l0 + "\n" + base64_encode("Ed" + std::string(71, 'a')) + "\n" + l2 + "\n" + l3,
       "the signature has 73 bytes, expected 74"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chain_of(parse_minisign_signature(c.text)), c.error);
  }

  const std::string pub = *base64_decode(key.public_key_base64());
  // Cuts out what lies between the first and second newline, the key line without its comment.
  const std::string pub_line = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  EXPECT_EQ(chain_of(parse_minisign_public_key(pub)), "<ok>");
  EXPECT_EQ(chain_of(parse_minisign_public_key(pub_line)), "a minisign public key has two lines");
  // 2 + 40 bytes is the full length of a minisign public key, so only the two algorithm letters
  // are wrong.
  EXPECT_EQ(chain_of(parse_minisign_public_key("untrusted comment: k\n" + base64_encode("Xy" + std::string(40, 'k')))),
            "the public key is not an Ed25519 key");
}

}  // namespace
}  // namespace tovik::desktop
