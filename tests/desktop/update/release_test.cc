// The parts of an offered release the program reads itself, the versions'
// order, the cache's names and the retry schedule.
#include "desktop/update/release.h"

#include <gtest/gtest.h>

#include "desktop/update/download.h"
#include "desktop/update/semver.h"
#include "desktop/update/updater.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::message_of;

// Everything outside the raw JSON is fixed and usable, so a test's result depends on the members
// it passes in.
UpdaterRelease release_with(json::Json raw) {
  UpdaterRelease release;
  release.version = "1.4.0";
  release.download_url = "https://download.example/i";
  release.signature = "c2ln";
  release.raw_json = std::move(raw);
  return release;
}

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseUpdateRelease, DigestMustBeSixtyFourHexDigits) {
  // Upper-case digits are accepted but stored in lower case, so the expected result for this
  // digest is kDigest itself.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    json::Json sha256;
    std::string result;  // the stored digest, or the error
  };
  // Each bad row breaks one rule: 63 digits, 64 characters with a g among them, 65 digits, then a
  // number and a null instead of a string.
  const Case cases[] = {
      {kDigest, kDigest},
      {upper, kDigest},
      {kDigest.substr(1), std::string(kNoValidDigest)},
      {kDigest.substr(1) + "g", std::string(kNoValidDigest)},
      {kDigest + "0", std::string(kNoValidDigest)},
      {json::Json(64), std::string(kNoValidDigest)},
      {json::Json(nullptr), std::string(kNoValidDigest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256.dump());
    auto parsed = parse_update_release(release_with({{"sha256", c.sha256}}));
    EXPECT_EQ(parsed ? parsed->sha256 : parsed.error().one_line(), c.result);
  }
  // A missing member fails just like a null one: a release can't do without its digest.
  EXPECT_EQ(message_of(parse_update_release(release_with({{"version", "1.4.0"}}))), kNoValidDigest);
}

TEST(ParseUpdateRelease, MembersTakeTheirDefaultsUnlessOfTheirType) {
  struct Case {
    json::Json extra;
    bool mandatory;
    std::string channel;
    uint64_t size;
  };
  // A member of the wrong type falls back to its default and doesn't refuse the release. An empty
  // channel is still a string and is kept, while 5 becomes "stable". The size must be a whole
  // number not below zero, so -1 and 1.5 both give 0, and neither "true" nor 1 counts as a
  // boolean.
  const Case cases[] = {
      {json::Json::object(), false, "stable", 0},
      {{{"channel", ""}}, false, "", 0},
      {{{"channel", "preview"}, {"mandatory", true}, {"size", 10485760}}, true, "preview", 10485760},
      {{{"channel", 5}, {"mandatory", "true"}, {"size", -1}}, false, "stable", 0},
      {{{"size", 1.5}, {"mandatory", 1}}, false, "stable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    json::Json raw = c.extra;
    // Without a valid digest the parse would fail before the defaults could be seen.
    raw["sha256"] = kDigest;
    auto release = release_with(raw);
    release.notes = std::nullopt;
    auto parsed = parse_update_release(release);
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    EXPECT_EQ(parsed->status.mandatory, c.mandatory);
    EXPECT_EQ(parsed->status.channel, c.channel);
    EXPECT_EQ(parsed->status.size, c.size);
    EXPECT_EQ(parsed->status.notes, "");
    EXPECT_FALSE(parsed->status.ready);
    EXPECT_FALSE(parsed->status.downloading);
    EXPECT_EQ(parsed->download_url, "https://download.example/i");
  }
}

TEST(UpdateInstallerPath, VersionBecomesOneSafeFolderName) {
  // Letters, digits, dots, hyphens and underscores stay; the space and the slash become
  // underscores. Without its slash "../x" names a folder inside the cache and no longer leads out
  // of it.
  EXPECT_EQ(update_installer_path("/c", "1.4.0 beta/2"), std::filesystem::path("/c/1.4.0_beta_2/installer.exe"));
  EXPECT_EQ(update_installer_path("/c", "../x"), std::filesystem::path("/c/.._x/installer.exe"));
  EXPECT_EQ(update_installer_path("/c", "v1.4.0-rc_1"), std::filesystem::path("/c/v1.4.0-rc_1/installer.exe"));
  // Only the extension changes, so the partial file lies in the same folder as the finished
  // installer.
  EXPECT_EQ(update_partial_path("/c/1.4.0/installer.exe"), std::filesystem::path("/c/1.4.0/installer.part"));
}

TEST(SemVer, OrderOfPrecedence) {
  // Each is below the next (semver.org's own example, and numbers).
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.3.54",        "1.10.0",           "2.0.0"};
  // Compares the 11 neighbouring pairs in both directions. beta.2 before beta.11 and 1.3.54 before
  // 1.10.0 hold only when numbers are compared as numbers, since as text both would be reversed.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata after the plus sign has no part in the order.
  EXPECT_EQ(compare_semver(*parse_semver("1.3.54+build.9"), *parse_semver("1.3.54")), std::strong_ordering::equal);
  // Exactly three numbers are required. Leading zeros are refused in them and in numeric
  // pre-release parts, as are an empty pre-release and a leading v.
  for (const char* bad : {"1.3", "1.3.54.1", "01.3.54", "1.3.x", "1.3.54-", "1.3.54-01", "v1.3.54", ""}) {
    EXPECT_EQ(message_of(parse_semver(bad)), std::string("invalid version ") + bad);
  }
}

TEST(UpdaterRelease, OnlyANewerVersionIsAnUpdate) {
  // The digest "x" is not valid, yet this stage accepts it; parse_update_release is what checks
  // it.
  const std::string body = R"({"version":"%","url":"https://d.example/i","signature":"s","sha256":"x"})";
  auto with = [&](const std::string& version) {
    std::string text = body;
    text.replace(text.find('%'), 1, version);
    return read_updater_release(text, "1.3.54");
  };
  // The star takes the value out of the result and leaves an optional, which is empty when there
  // is nothing newer. 1.3.9 is older because 9 is less than 54, and a release candidate of the
  // running version ranks below it.
  EXPECT_FALSE(*with("1.3.54"));
  EXPECT_FALSE(*with("1.3.9"));
  EXPECT_FALSE(*with("1.3.54-rc.1"));
  ASSERT_TRUE(*with("1.3.55-rc.1"));
  EXPECT_EQ((*with("1.10.0"))->version, "1.10.0");
  EXPECT_EQ(chain_of(with("1.x")), "update release is not valid: invalid version 1.x");
  EXPECT_EQ(chain_of(read_updater_release(R"({"version":"2.0.0","signature":"s"})", "1.3.54")),
            "update release is not valid: no `url`");
  EXPECT_EQ(chain_of(read_updater_release(R"([1])", "1.3.54")), "update release is not valid: not a JSON object");
}

TEST(UpdateRetryPause, FollowsTheScheduleAndSpansAboutADay) {
  EXPECT_EQ(update_retry_pause(0, 0).count(), 30);
  EXPECT_EQ(update_retry_pause(1, 0).count(), 60 + 7);
  EXPECT_EQ(update_retry_pause(2, 0).count(), 120 + 14);
  EXPECT_EQ(update_retry_pause(3, 0).count(), 240 + 21);
  // The base doubles from 30 to 240 seconds and then stays. The extra is seven per call, modulo
  // 31: call 4 gives 240 + 28 = 268, call 5 gives 240 + 4 = 244.
  EXPECT_EQ(update_retry_pause(4, 0).count(), 240 + 28 % 31);
  EXPECT_EQ(update_retry_pause(5, 0).count(), 240 + 35 % 31);
  // The second argument shifts the extra: 1,700,000,000 modulo 31 is 21, so the pause is 51
  // seconds.
  EXPECT_EQ(update_retry_pause(0, 1'700'000'000).count(), 30 + 1'700'000'000 % 31);
  uint64_t total = 0;
  // Pauses lie between calls, so there is one fewer than there are calls. The sum has to fall
  // between 82,800 and 97,200 seconds.
  for (uint32_t call = 0; call + 1 < kUpdateDownloadCalls; ++call) total += update_retry_pause(call, 1234).count();
  EXPECT_GT(total, 23 * 3600);
  EXPECT_LT(total, 27 * 3600);
}

}  // namespace
}  // namespace tovik::desktop
