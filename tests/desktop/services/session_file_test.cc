/*
 * Checks how a session is kept on disk: compact JSON, sealed with a key belonging to the user,
 * then written as base64 text. Tests go in from either end. Some save through save_session and
 * unseal the file by hand to see the exact JSON, while others seal hand-written JSON and see what
 * load_session accepts. The rest damage the file, the key or the user's environment and compare
 * the exact error chain, so a change of wording or of error context in the storage code shows up
 * here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/json/basics.h"
#include "desktop/services/session.h"
#include "platform/protect.h"
#include "storage/protected_file.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

// GoogleTest builds a new fixture for each test, so no test sees a session file or key left by
// another. sealed_json bypasses load_session, which lets a test compare the stored text itself and
// not just the values parsed from it.
class ProtectedFile : public ::testing::Test {
 protected:
  // The JSON sealed in a file, read back with the user's key.
  std::string sealed_json(const fs::path& path) {
    auto blob = base64_decode(test::read_file(path));
    EXPECT_TRUE(blob);
    auto plain = platform::unprotect_data(*blob);
    EXPECT_TRUE(plain);
    // ASSERT macros can't be used in a function that returns a value, so a failed unseal is
    // recorded by the EXPECT above and the caller goes on with an empty string.
    return plain ? *plain : std::string();
  }

  test::UserWorld dir_;
  // Initialised from dir_, so dir_ has to stay declared before it.
  fs::path session_path_ = dir_ / "lad" / "TovikPellacor" / "session.dat";
};

// Values picked to break a careless encoder: a quote and a backslash that need escaping, a
// negative expiry, non-ASCII text, and the largest uint64, which a signed integer or a double
// could not carry exactly.
SessionData sample_session() {
  SessionData s;
  s.server = "https://api.example.test";
  s.access_token = "eyJhbGciOi.access";
  s.refresh_token = "refresh\"token\\";
  s.access_expires_at = -5;
  s.device_id = "dev-1";
  s.fingerprint = "fp";
  s.email = "用户@example.test";
  s.is_admin = true;
  s.diagnostics_policy_version = 18446744073709551615u;
  return s;
}

TEST_F(ProtectedFile, SessionRoundTripsAsBase64OfCompactJson) {
  ASSERT_TRUE(save_session(session_path_, sample_session()));
  const std::string text = test::read_file(session_path_);
  // The alphabet has no newline, so this also proves that the file ends without one; the reader
  // refuses a trailing newline.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(text.size() % 4, 0u);
  EXPECT_EQ(text.find("refresh"), std::string::npos);
  auto loaded = load_session(session_path_);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(*loaded, sample_session());
}

// The two members a reader may find missing are set to their defaults here, to show that the
// writer still puts them out.
TEST_F(ProtectedFile, WritesEveryMemberInFieldOrder) {
  SessionData s = sample_session();
  s.is_admin = false;
  s.diagnostics_policy_version = 0;
  ASSERT_TRUE(save_session(session_path_, s));
  EXPECT_EQ(sealed_json(session_path_),
            R"({"server":"https://api.example.test","access_token":"eyJhbGciOi.access",)"
            R"("refresh_token":"refresh\"token\\","access_expires_at":-5,"device_id":"dev-1","fingerprint":"fp",)"
            R"("email":"用户@example.test","is_admin":false,"diagnostics_policy_version":0})");
}

// The members without their braces, 119 characters long. The error columns expected below count on
// that length, so any edit here shifts them.
const std::string kRequired =
    R"("server":"s","access_token":"a","refresh_token":"r","access_expires_at":1,"device_id":"d","fingerprint":"f","email":"e")";

TEST_F(ProtectedFile, ReadsByTheStrictRecordRules) {
  struct Case {
    std::string json;
    bool is_admin;
    uint64_t version;
  };
  // "Server" holds a number, so it would fail as a string if names were matched without regard to
  // case. The case with the unknown members must stay last, because the check after the loop
  // reuses the file it leaves behind.
  const Case accepted[] = {
      // optional members left out take their defaults
      {"{" + kRequired + "}", false, 0},
      {"{" + kRequired + R"(,"is_admin":true,"diagnostics_policy_version":7})", true, 7},
      // an unknown member, whatever it holds, is skipped; white space around
      {" \t\r\n{" + kRequired + R"(,"extra":{"nested":[1,{"x":null}]},"Server":5} )" + "\n", false, 0},
  };
  for (size_t i = 0; i < std::size(accepted); ++i) {
    SCOPED_TRACE(i);
    // Seals the text exactly as given, so the reader meets JSON that save_session would never
    // write.
    ASSERT_TRUE(storage::write_protected_bytes(session_path_, accepted[i].json));
    auto loaded = load_session(session_path_);
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    EXPECT_EQ(loaded->server, "s");
    EXPECT_EQ(loaded->email, "e");
    EXPECT_EQ(loaded->access_expires_at, 1);
    EXPECT_EQ(loaded->is_admin, accepted[i].is_admin);
    EXPECT_EQ(loaded->diagnostics_policy_version, accepted[i].version);
  }
  // the unknown member is gone after the next write
  ASSERT_TRUE(save_session(session_path_, *load_session(session_path_)));
  EXPECT_EQ(sealed_json(session_path_).find("extra"), std::string::npos);
}

TEST_F(ProtectedFile, RefusesRecordsThatDoNotFit) {
  struct Case {
    std::string json;
    std::string cause;
  };
  const std::string no_email =
      R"({"server":"s","access_token":"a","refresh_token":"r","access_expires_at":1,"device_id":"d","fingerprint":"f"})";
  // A column is where the parser stopped, counted from 1. For a bad value that is its last
  // character: 1.5 starts at column 74 and is reported at 76. For a repeated member it is the
  // closing quote of the name: one brace, 119 characters, a comma and the eight of "server" give
  // 129. A missing member is noticed only at the closing brace.
  const Case cases[] = {
      {no_email, "missing field `email` at line 1 column 109"},
      // the first missing member in field order is named
      {R"({"access_token":"a","refresh_token":"r","access_expires_at":1,"device_id":"d","fingerprint":"f"})",
       "missing field `server` at line 1 column 96"},
      {"{" + kRequired + R"(,"server":"t"})", "duplicate field `server` at line 1 column 129"},
      // number forms
      {R"({"server":"s","access_token":"a","refresh_token":"r","access_expires_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 76"},
      {R"({"server":"s","access_token":"a","refresh_token":"r","access_expires_at":"123"})",
       "invalid type: string \"123\", expected i64 at line 1 column 78"},
      {R"({"server":"s","access_token":"a","refresh_token":"r","access_expires_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 76"},
      {R"({"server":"s","access_token":"a","refresh_token":"r","access_expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 92"},
      {"{" + kRequired + R"(,"diagnostics_policy_version":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 152"},
      // types
      {"{" + kRequired + R"(,"is_admin":null})", "invalid type: null, expected a boolean at line 1 column 136"},
      {R"({"server":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"("session")", "invalid type: string \"session\", expected struct SessionData at line 1 column 9"},
      {R"(["s","a","r",1,"d","f","e"])", "invalid type: sequence, expected struct SessionData at line 1 column 0"},
      {"{" + kRequired + "} x", "trailing characters at line 1 column 123"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(storage::write_protected_bytes(session_path_, cases[i].json));
    EXPECT_EQ(chain_of(load_session(session_path_)), "decode protected JSON: " + cases[i].cause);
  }
}

TEST_F(ProtectedFile, FilesThatDoNotOpen) {
  ASSERT_TRUE(save_session(session_path_, sample_session()));
  const std::string good = test::read_file(session_path_);
  std::string blob = *base64_decode(good);
  // Flips a single bit in the middle. The result is encoded again below, so it passes the base64
  // step and fails only when unsealed.
  blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x40);

  struct Case {
    std::string content;
    std::string chain;
  };
  // One case for each stage that can refuse a file: a stray byte after the base64, a length that
  // is no longer a multiple of four, sealed data that was altered, and bytes that are not UTF-8,
  // which are refused before any decoding.
  const Case cases[] = {
      {good + "\n", "decode protected data: Invalid symbol 10, offset " + std::to_string(good.size()) + "."},
      {good.substr(0, good.size() - 1), "decode protected data: Invalid padding"},
      {base64_encode(blob), "CryptUnprotectData failed"},
      {"\xff", "read " + session_path_.string() + ": file content is not valid UTF-8"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::write_file(session_path_, cases[i].content);
    EXPECT_EQ(chain_of(load_session(session_path_)), cases[i].chain);
    EXPECT_EQ(test::read_file(session_path_), cases[i].content);  // nothing repaired or deleted
  }
  // A missing file is an error like the others, not an empty session.
  EXPECT_EQ(chain_of(load_session(dir_ / "none.dat")),
            "read " + (dir_ / "none.dat").string() + ": No such file or directory (os error 2)");
}

TEST_F(ProtectedFile, AnotherUsersFileDoesNotOpen) {
  ASSERT_TRUE(save_session(session_path_, sample_session()));
  test::TempDir other;
  test::ScopedEnv other_user("LOCALAPPDATA", other.path().string());
  // With a key present in the new environment, the load fails because the key is the wrong one and
  // not because there is none. session_path_ was fixed earlier and still names the first user's
  // file.
  ASSERT_TRUE(platform::protect_data("gives the other user a key of their own"));
  EXPECT_EQ(chain_of(load_session(session_path_)), "CryptUnprotectData failed");
}

TEST_F(ProtectedFile, FailedSealKeepsTheOldFile) {
  ASSERT_TRUE(save_session(session_path_, sample_session()));
  const std::string before = test::read_file(session_path_);
  // A key file open to other accounts is refused, which makes sealing fail before the session file
  // is touched.
  fs::permissions(dir_ / "lad" / "TovikPellacor-user" / "data-protection.key", fs::perms(0666));
  auto saved = save_session(session_path_, SessionData{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "CryptProtectData failed");
  EXPECT_EQ(test::read_file(session_path_), before);
}

TEST_F(ProtectedFile, AnyJsonValueInKeyOrder) {
  const fs::path path = dir_ / "credentials.dat";
  ASSERT_TRUE(storage::write_protected_json(path, json::Json::parse(R"({"b":[1,"x"],"a":{"d":true,"c":null}})")));
  // Members come out sorted by name at both levels, whatever order they were parsed in, whereas a
  // session keeps its field order.
  EXPECT_EQ(sealed_json(path), R"({"a":{"c":null,"d":true},"b":[1,"x"]})");
  auto back = storage::read_protected_json<json::Json>(path);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ((*back)["b"][1], "x");
}

}  // namespace
}  // namespace tovik::desktop
