/*
 * Seals and opens bytes with a key that belongs to one user, and checks the key file as well as
 * the results. A successful protect_data makes the key if there is none, while unprotect_data does
 * not, so tests that need a key seal something first. They then spoil the key, its folder or the
 * blob and call again. Failures are mostly compared as whole error chains: a blob that does not
 * match the key gives one bare text, while an unusable key adds its cause.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/digest.h"
#include "platform/protect.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

constexpr char kProtectFailed[] = "CryptProtectData failed";
constexpr char kUnprotectFailed[] = "CryptUnprotectData failed";

// These paths must match where the code under test keeps its key, because the tests look at the
// file and spoil it directly.
class Protect : public ::testing::Test {
 protected:
  fs::path key_dir() const { return dir_ / "lad" / "TovikPellacor-user"; }
  fs::path key_file() const { return key_dir() / "data-protection.key"; }

  test::UserWorld dir_;
};

TEST_F(Protect, RoundTripsAnyBytes) {
  // The explicit length 4 keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a".
  const std::string inputs[] = {"", "x", std::string("a\0b\xff", 4), std::string(3 << 20, 'z')};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    auto blob = protect_data(inputs[i]);
    ASSERT_TRUE(blob) << blob.error().one_line();
    // version byte, nonce and tag around a ciphertext as long as the input
    EXPECT_EQ(blob->size(), inputs[i].size() + 1 + 12 + 16);
    EXPECT_EQ((*blob)[0], '\x01');
    // Short inputs are left out: an empty text is found at position 0 of any string, and a single
    // byte can turn up in the ciphertext by chance.
    if (inputs[i].size() > 16) {
      EXPECT_EQ(blob->find(inputs[i].substr(0, 16)), std::string::npos);
    }
    auto plain = unprotect_data(*blob);
    ASSERT_TRUE(plain) << plain.error().one_line();
    EXPECT_EQ(*plain, inputs[i]);
  }
}

TEST_F(Protect, SealsTheSameBytesDifferentlyEachTime) {
  // Both calls use the same key and text, so the blobs can differ only if something fresh, such as
  // the nonce, goes into each.
  auto a = protect_data("secret");
  auto b = protect_data("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(Protect, KeyIsAPrivateFileOutsideTheAccountFolder) {
  ASSERT_TRUE(protect_data("x"));
  struct stat st {};
  // lstat does not follow links, so a link to a regular file would fail the S_ISREG check below.
  ASSERT_EQ(lstat(key_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(lstat(key_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "lad" / "TovikPellacor"));
  // The folder holds the key and nothing left over from making it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);
}

TEST_F(Protect, DamagedBlobsDoNotOpenAndSayNothingMore) {
  auto blob = protect_data("the access token");
  ASSERT_TRUE(blob);
  std::vector<std::string> damaged;
  // one flipped bit in the version byte, the nonce, the ciphertext and the tag
  for (size_t at : {size_t{0}, size_t{5}, size_t{13}, blob->size() - 1}) {
    // The text has 16 bytes, so the blob has 1 + 12 + 16 + 16 = 45: offset 0 is the version, 5
    // lies in the nonce (1 to 12), 13 is the first ciphertext byte and 44 the last tag byte.
    std::string copy = *blob;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    damaged.push_back(copy);
  }
  damaged.push_back(blob->substr(0, blob->size() - 1));  // truncated tag
  // An empty text already seals to 1 + 12 + 16 = 29 bytes, so 28 is one below the smallest blob.
  damaged.push_back(blob->substr(0, 28));                // shorter than any blob
  damaged.push_back("");
  damaged.push_back(*blob + "x");
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the one text, no cause: nothing about the key or the content.
    EXPECT_EQ(chain_of(unprotect_data(damaged[i])), kUnprotectFailed);
  }
}

TEST_F(Protect, AnotherUsersKeyDoesNotOpenTheBlob) {
  auto blob = protect_data("session");
  ASSERT_TRUE(blob);
  test::TempDir other;
  test::ScopedEnv other_user("LOCALAPPDATA", other.path().string());
  // Sealing here makes a key in the second folder. Without it the opening would fail for want of a
  // key, not because the key is the wrong one.
  ASSERT_TRUE(protect_data("the other user's own key exists"));
  EXPECT_EQ(chain_of(unprotect_data(*blob)), kUnprotectFailed);
}

TEST_F(Protect, OpeningNeverCreatesAKey) {
  // Forty bytes are more than the 29 of the smallest blob, so length is no reason to refuse. The
  // missing key must be what is reported, although 'x' is not the version byte either.
  auto opened = unprotect_data(std::string(40, 'x'));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), kUnprotectFailed);
  EXPECT_TRUE(opened.error().has_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(key_dir()));
}

TEST_F(Protect, RefusesAKeyFileOthersCouldReadOrReplace) {
  // spoil runs once a good key exists; cause is the end of the chain that both sealing and opening
  // must then give.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"readable by the group", [&] { fs::permissions(key_file(), fs::perms(0640)); },
       "data-protection key is not a private file of this user: " + key_file().string()},
      {"a link to a key",
       [&] {
         // The link leads to the real key, which is still private and of the right size, so the
         // link itself is the only reason left to refuse it.
         fs::rename(key_file(), key_dir() / "elsewhere");
         fs::create_symlink(key_dir() / "elsewhere", key_file());
       },
       "open " + key_file().string() + ": Too many levels of symbolic links (os error 40)"},
      {"the wrong size", [&] { test::write_file(key_file(), std::string(31, 'k')); },
       "data-protection key has the wrong size: " + key_file().string()},
      {"a folder open to others", [&] { fs::permissions(key_dir(), fs::perms(0755)); },
       "folder is open to other users: " + key_dir().string()},
  };
  if (geteuid() == 0) {  // only root can hand a file to another owner
    // ASSERT_EQ returns from the lambda only: after a failed chown the loop goes on, but the test
    // still counts as failed.
    cases.push_back({"another owner", [&] { ASSERT_EQ(chown(key_file().c_str(), 4242, 4242), 0); },
                     "data-protection key is not a private file of this user: " + key_file().string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the folder drops the damage of the case before, such as mode 0755 or the link, so
    // the next seal makes a fresh key in a private folder.
    fs::remove_all(key_dir());
    // Sealed while the key is still good, so that opening it later can fail only because of what
    // spoil did.
    auto blob = protect_data("x");
    ASSERT_TRUE(blob);
    c.spoil();
    EXPECT_EQ(chain_of(protect_data("y")), std::string(kProtectFailed) + ": " + c.cause);
    EXPECT_EQ(chain_of(unprotect_data(*blob)), std::string(kUnprotectFailed) + ": " + c.cause);
  }
}

// A FIFO in the key's place fails like any other unusable key and never
// blocks: each call runs in a child that an alarm would end.
TEST_F(Protect, AFifoInPlaceOfTheKeyFailsWithoutBlocking) {
  ASSERT_TRUE(protect_data("x"));
  fs::remove(key_file());
  // Mode 0600 and the right owner leave the file type as the only fault. A plain open of a FIFO
  // for reading waits for a writer, and none comes here.
  ASSERT_EQ(mkfifo(key_file().c_str(), 0600), 0);
  const std::string cause = "data-protection key is not a private file of this user: " + key_file().string();
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string chain;
  };
  const Case cases[] = {
      {"seal", [] { return chain_of(protect_data("y")); }, std::string(kProtectFailed) + ": " + cause},
      {"open", [] { return chain_of(unprotect_data(std::string(40, 'x'))); },
       std::string(kUnprotectFailed) + ": " + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The comparison happens in the child and comes back as its exit code, because a failed EXPECT
    // in the child would not be counted in this process.
    auto end = test::run_in_child_within(5, [&] { return c.call() == c.chain ? 0 : 1; });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, 0);
  }
}

// Neither the key's bytes nor their usual text forms (hex in either case,
// Base64), whole or in part, reach any message of a failure.
TEST_F(Protect, ErrorsNeverCarryTheKeyInAnyForm) {
  auto blob = protect_data("x");
  ASSERT_TRUE(blob);
  const std::string key = test::read_file(key_file());
  ASSERT_EQ(key.size(), 32u);
  std::string upper_hex = to_hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The partial forms have to be true prefixes of the full ones. Eight bytes give 16 hex digits;
  // for Base64, nine bytes give 12 characters without padding, whereas eight would end in "=" and
  // never match inside a longer encoding.
  const std::vector<std::string> forms = {
      key,
      key.substr(0, 8),
      to_hex(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
      to_hex(reinterpret_cast<const uint8_t*>(key.data()), 8),
      upper_hex,
      upper_hex.substr(0, 16),
      base64_encode(key),
      base64_encode(key.substr(0, 9)),
  };
  std::vector<Error> failures;
  // Takes error() without checking for success, so the key must already be unusable for both
  // sealing and opening when this is called.
  auto fail_both = [&] {
    for (Error e : {protect_data("y").error(), unprotect_data(*blob).error()}) failures.push_back(std::move(e));
  };
  fs::permissions(key_file(), fs::perms(0644));  // open to others
  fail_both();
  test::write_file(key_file(), key.substr(0, 31));  // too short
  // The mode goes back to private so that the size, not the permissions, is what gets refused this
  // time.
  fs::permissions(key_file(), fs::perms(0600));
  fail_both();
  // Moving the first byte to the end keeps 32 bytes and the private mode, so the file passes as a
  // key and only the opening fails. Sealing would succeed with it, which is why fail_both is not
  // used here.
  test::write_file(key_file(), key.substr(1) + key.substr(0, 1));  // another key
  failures.push_back(unprotect_data(*blob).error());
  for (size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(failures[i].one_line());
    // Causes deeper in the chain can be shown too, so the search covers each link and not just the
    // top message.
    for (const Error::Link& link : failures[i].chain()) {
      for (size_t f = 0; f < forms.size(); ++f)
        EXPECT_EQ(link.message.find(forms[f]), std::string::npos) << "form " << f;
    }
  }
}

TEST_F(Protect, RacingFirstUseMakesOneKey) {
  // Each child seals its own text at the same moment as the others, before
  // any key exists; every blob must then open with the one key left.
  const int kChildren = 12;
  auto ends = test::run_children_together(kChildren, [&](int i) {
    auto blob = protect_data("child " + std::to_string(i));
    if (!blob) return 2;
    // The children are separate processes, so their blobs reach the parent through files; code 2
    // tells it that sealing failed.
    test::write_file(dir_ / ("blob" + std::to_string(i)), *blob);
    return 0;
  });
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ends[i].exited);
    ASSERT_EQ(ends[i].code, 0);
    auto plain = unprotect_data(test::read_file(dir_ / ("blob" + std::to_string(i))));
    ASSERT_TRUE(plain) << plain.error().one_line();
    EXPECT_EQ(*plain, "child " + std::to_string(i));
  }
  // One entry means that the children that lost the race left no second key or temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tovik::platform
