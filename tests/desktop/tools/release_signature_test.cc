/*
 * Checks the Ed25519 signature over a release manifest and which fault is reported when there are
 * several. A test signer signs a compact text written out by hand; the verifier receives the
 * parsed manifest and has to arrive at the same text itself. The key comes from an environment
 * variable, or from the built-in argument when the variable is unset or not UTF-8, so the tests
 * set the variable before each call. The expected errors fix the order of the steps: Base64 of the
 * key, Base64 of the signature, the key itself, the signature's length, the manifest's text and
 * last the equation.
 */
#include "desktop/tools/release_signature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/json/record.h"
#include "desktop/app/deployment.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signer.h"

namespace tovik::desktop {
namespace {

using json::Json;

// A text that does not parse is recorded as a failure and yields an empty value, so the test runs
// on. ASSERT_TRUE cannot be used in a function that returns a value.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : Json();
}

// S + L: the same point equation, but a scalar that is not reduced.
std::string with_unreduced_scalar(std::string signature) {
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds byte by byte, lowest first, to the second half of the signature, where S is kept. A byte
  // of 0xff plus 0xed makes 0x1ec: 0xec stays and 1 is carried. No carry is left at the end, since
  // S is below L and twice L fits in 32 bytes.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // Without the cast a byte above 0x7f could be negative as a char and spoil the sum.
    unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kL[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

TEST(ReleaseSignature, KeySourcesAndFailuresInTheirOrder) {
  test::TestSigner signer;
  test::TestSigner other;
  const std::string key = signer.public_key_base64();
  // Members b, a with white space between the tokens, and 1.0e3: signed as
  // the compact text with a first and 1000.0.
  const Json manifest = parse(" { \"b\" : [ 10 , \"中é/\" ] ,\n \"a\" : 1.0e3 } ");
  const std::string signed_text = "{\"a\":1000.0,\"b\":[10,\"中é/\"]}";
  const std::string good = signer.sign(signed_text);
  const std::string good_b64 = base64_encode(good);
  std::string bent_r = good;
  // Byte 5 lies in the first half, so the length and S stay valid and only the equation can fail.
  bent_r[5] = static_cast<char>(bent_r[5] ^ 0x20);
  const std::string placeholder(kBuiltInReleasePublicKey);
  // The right length for a key, but no point of the curve has this y, so it fails when the point
  // is decompressed and not at the length check.
  const std::string off_curve = base64_encode(std::string(1, '\x02') + std::string(31, '\0'));  // y = 2

  struct Case {
    const char* what;
    // Unset and empty are different cases: unset falls back to the built-in key, while empty
    // counts as a key that is invalid.
    std::optional<std::string> variable;  // none: unset
    // Rows with an empty or invalid variable carry a good key here, so a wrong fallback would show
    // up as "<ok>".
    std::string built_in;
    Json manifest;
    std::string signature;
    std::string chain;
  };
  // Rows with two faults show which is found first. A 31-byte key with the signature "@" reports
  // symbol 64, so both Base64 texts are decoded before the key's length is checked. The 64
  // signature bytes make 88 characters, and cutting them to 85 leaves a length Base64 cannot have.
  const Case cases[] = {
      // Where the key comes from.
      {"variable", key, placeholder, manifest, good_b64, "<ok>"},
      {"variable with a trailing newline", key + "\n", placeholder, manifest, good_b64, "<ok>"},
      {"variable in Unicode white space", "\xe3\x80\x80 " + key + "\t\r\n", placeholder, manifest, good_b64, "<ok>"},
      {"built-in key when unset", std::nullopt, key, manifest, good_b64, "<ok>"},
      {"built-in key when not UTF-8", std::string("\xff\xfe"), key, manifest, good_b64, "<ok>"},
      {"empty variable, never the built-in key", "", key, manifest, good_b64, "invalid release public key"},
      {"white-space variable", " \n", key, manifest, good_b64, "invalid release public key"},
      {"placeholder built-in key", std::nullopt, placeholder, manifest, good_b64,
       "signature error: Verification equation was not satisfied"},
      // Decoding, key first.
      {"variable not Base64", key.substr(0, 5) + "*" + key.substr(6), key, manifest, good_b64,
       "Invalid symbol 42, offset 5."},
      {"variable cut short", key.substr(0, 43), key, manifest, good_b64, "Invalid padding"},
      {"signature not Base64", key, key, manifest, good_b64.substr(0, 85), "Invalid input length: 85"},
      {"key checked after the signature's Base64", base64_encode(std::string(31, 'k')), key, manifest, "@",
       "Invalid symbol 64, offset 0."},
      // The key, then the signature's length.
      {"key of 31 bytes", base64_encode(std::string(31, 'k')), key, manifest, good_b64, "invalid release public key"},
      {"key of 33 bytes", base64_encode(signer.public_key() + "k"), key, manifest, good_b64,
       "invalid release public key"},
      {"key off the curve", off_curve, key, manifest, good_b64, "signature error: Cannot decompress Edwards point"},
      {"off-curve key before the signature's length", off_curve, key, manifest, base64_encode(good.substr(0, 63)),
       "signature error: Cannot decompress Edwards point"},
      {"signature of 63 bytes", key, key, manifest, base64_encode(good.substr(0, 63)), "signature error"},
      {"signature of 65 bytes", key, key, manifest, base64_encode(good + "x"), "signature error"},
      {"empty signature", key, key, manifest, "", "signature error"},
      // The manifest's text, then the equation.
      {"manifest without a JSON text", key, key, Json{{"n", std::nan("")}}, good_b64,
       "serialize canonical release manifest: number is not finite"},
      {"length before the manifest", key, key, Json{{"n", std::nan("")}}, base64_encode(good.substr(0, 63)),
       "signature error"},
      {"high S", key, key, manifest, base64_encode(with_unreduced_scalar(good)),
       "signature error: Cannot use scalar with high-bit set"},
      {"another key's signature", key, key, manifest, other.sign_base64(signed_text),
       "signature error: Verification equation was not satisfied"},
      {"a corrupted signature byte", key, key, manifest, base64_encode(bent_r),
       "signature error: Verification equation was not satisfied"},
      {"signed over the received bytes", key, key, manifest,
       signer.sign_base64(" { \"b\" : [ 10 , \"中é/\" ] ,\n \"a\" : 1.0e3 } "),
       "signature error: Verification equation was not satisfied"},
      {"10 is signed as 10", key, key, parse("{\"n\":10}"), signer.sign_base64("{\"n\":10}"), "<ok>"},
      {"10 is not 10.0", key, key, parse("{\"n\":10}"), signer.sign_base64("{\"n\":10.0}"),
       "signature error: Verification equation was not satisfied"},
      {"a repeated key counts once with its last value", key, key, parse(R"({"a":1,"a":2})"),
       signer.sign_base64(R"({"a":2})"), "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so each row sets its own value, including unset.
    test::ScopedEnv env(kReleaseKeyVariable, c.variable);
    EXPECT_EQ(test::chain_of(verify_release_signature(c.manifest, c.signature, c.built_in)), c.chain);
  }
}

TEST(ReleaseSignature, TheVariableIsReadAtEveryCall) {
  test::TestSigner signer;
  test::TestSigner other;
  const Json manifest = Json{{"module_id", "m"}};
  const std::string signature = signer.sign_base64("{\"module_id\":\"m\"}");
  {
    // The first call must fail with the other signer's key. If that key were remembered, the
    // second call would fail as well, although the variable has changed by then.
    test::ScopedEnv env(kReleaseKeyVariable, other.public_key_base64());
    EXPECT_EQ(test::message_of(verify_release_signature(manifest, signature, kBuiltInReleasePublicKey)),
              "signature error: Verification equation was not satisfied");
  }
  test::ScopedEnv env(kReleaseKeyVariable, signer.public_key_base64());
  EXPECT_TRUE(verify_release_signature(manifest, signature, kBuiltInReleasePublicKey));
}

}  // namespace
}  // namespace tovik::desktop
