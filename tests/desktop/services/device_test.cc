/*
 * Tests two small files of the configuration folder: the device identity, and the referral left
 * for the program to pick up. A test plants a file or leaves it out in a fresh DesktopWorld, calls
 * the loader and compares the value or error text, and for the identity also the bytes on disk.
 * The identity is created once and then read back, so a later call ignores the name it is given.
 * The referral reader must refuse odd files quickly as well as correctly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "base/digest.h"
#include "desktop/services/device.h"
#include "desktop/services/session.h"
#include "tests/desktop/desktop_world.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"

namespace tovik::desktop {
namespace {

using test::message_of;
using test::read_file;
using test::write_file;

TEST(DeviceIdentity, FormedFromNameAndUuid) {
  test::DesktopWorld world;
  auto id = load_or_create_device_identity(world.config(), nullptr, "DESK-7");
  ASSERT_TRUE(id) << id.error().one_line();
  EXPECT_EQ(id->device_name, "DESK-7");
  // Three characters of prefix and the 36 of a hyphenated UUID make 39. The check is fatal because
  // the indexing below needs that length.
  ASSERT_EQ(id->device_id.size(), 39u);
  ASSERT_TRUE(id->device_id.starts_with("tv-"));
  const std::string uuid = id->device_id.substr(3);
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen: it is the version digit, 4
  // for a random UUID.
  EXPECT_EQ(uuid[14], '4');
  // The hash covers the UUID without its "tv-" prefix. The platform part is spelled out here, so
  // this expectation holds on 64-bit x86 Linux alone.
  EXPECT_EQ(id->fingerprint, sha256_hex("DESK-7:" + uuid + ":linux:x86_64"));
  EXPECT_EQ(read_file(world / "device.json"), "{\n  \"device_id\": \"" + id->device_id + "\",\n  \"fingerprint\": \"" +
                                                  id->fingerprint + "\",\n  \"device_name\": \"DESK-7\"\n}");
  // Read back unchanged at the next start.
  auto again = load_or_create_device_identity(world.config(), nullptr, "OTHER");
  ASSERT_TRUE(again);
  // Equal in the name too: the file's DESK-7 wins over the OTHER just passed in.
  EXPECT_EQ(*again, *id);
}

TEST(DeviceIdentity, DeviceName) {
  {
    test::ScopedEnv name("COMPUTERNAME", "WORKSTATION");
    EXPECT_EQ(current_device_name(), "WORKSTATION");
  }
  {
    test::ScopedEnv name("COMPUTERNAME", "");
    EXPECT_EQ(current_device_name(), "");  // used unchanged, even empty
  }
  // Unset differs from empty: only without the variable does the host name step in.
  test::ScopedEnv unset("COMPUTERNAME", std::nullopt);
  EXPECT_FALSE(current_device_name().empty());  // the host name
}

TEST(DeviceIdentity, CopiedFromTheSavedSession) {
  test::DesktopWorld world;
  desktop::SessionData session;
  session.device_id = "tv-from-session";
  session.fingerprint = "f1";
  auto id = load_or_create_device_identity(world.config(), &session, "IGNORED");
  ASSERT_TRUE(id);
  // The session supplies id and fingerprint as they stand, while the name is a fixed text and not
  // the argument.
  EXPECT_EQ(*id, (DeviceIdentity{"tv-from-session", "f1", "Windows PC"}));
}

TEST(DeviceIdentity, ExistingFile) {
  struct Case {
    std::string file;
    std::string result;  // the id or the error chain
  };
  // The first row shows that neither a missing prefix nor an unknown member is an error. Columns
  // count from 1 and name the last character read: in the third row the first member and its comma
  // fill 17 columns and the repeated key 11 more, hence 28.
  const Case cases[] = {
      {R"({"device_id":"no-prefix","fingerprint":"f","device_name":"n","extra":1})", "no-prefix"},
      {R"({"device_id":"a","fingerprint":"f"})",
       "decode %/device.json: missing field `device_name` at line 1 column 35"},
      {R"({"device_id":"a","device_id":"b","fingerprint":"f","device_name":"n"})",
       "decode %/device.json: duplicate field `device_id` at line 1 column 28"},
      {R"({"device_id":1,"fingerprint":"f","device_name":"n"})",
       "decode %/device.json: invalid type: integer `1`, expected a string at line 1 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::DesktopWorld world;
    write_file(world / "device.json", c.file);
    auto id = load_or_create_device_identity(world.config(), nullptr, "N");
    std::string expected = c.result;
    // The % stands for the configuration folder, whose path is known only once the world exists.
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, world.config().string());
    EXPECT_EQ(id ? id->device_id : id.error().one_line(), expected);
    EXPECT_EQ(read_file(world / "device.json"), c.file);  // never rewritten
  }
}

// Both arguments are pasted in as they are. The version has no quotes, so "1.0" and "-1" reach the
// parser as numbers; a claim must hold no quote or backslash, or the JSON breaks.
std::string referral_file(std::string claim, std::string version = "1") {
  return R"({"schema_version":)" + version + R"(,"referral_claim":")" + claim + R"("})";
}

TEST(PendingReferral, Limits) {
  const std::string invalid = "安装信息无效，请重新运行Tovik Pellacor安装器";
  std::string padded = referral_file(std::string(20, 'c'));
  // JSON allows trailing spaces, so they change the file's size and nothing else. Here the
  // referral takes 60 bytes and 8132 spaces fill it up to the limit.
  std::string at_limit = padded + std::string(8192 - padded.size(), ' ');
  struct Case {
    std::string name;
    std::string file;
    std::string result;
  };
  // A claim may have 20 to 4096 bytes, and the schema must be the integer 1. The refusals share
  // one text, so the case name alone tells which rule a row is about.
  const Case cases[] = {
      {"8192 bytes", at_limit, std::string(20, 'c')},
      {"8193 bytes", at_limit + " ", invalid},
      {"claim of 19 bytes", referral_file(std::string(19, 'c')), invalid},
      {"claim of 20 bytes", referral_file(std::string(20, 'c')), std::string(20, 'c')},
      {"claim of 4096 bytes", referral_file(std::string(4096, 'c')), std::string(4096, 'c')},
      {"claim of 4097 bytes", referral_file(std::string(4097, 'c')), invalid},
      // seven characters, 21 bytes: the limits count bytes
      {"bytes, not characters",
       referral_file("\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0"),
       "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0"},
      {"spaces kept", referral_file("  " + std::string(20, 'c') + "  "), "  " + std::string(20, 'c') + "  "},
      {"schema 2", referral_file(std::string(20, 'c'), "2"), invalid},
      {"negative schema", referral_file(std::string(20, 'c'), "-1"), invalid},
      {"fractional schema", referral_file(std::string(20, 'c'), "1.0"), invalid},
      {"no claim", R"({"schema_version":1})", invalid},
      {"byte-order mark", "\xef\xbb\xbf" + referral_file(std::string(20, 'c')), invalid},
      {"two values", referral_file(std::string(20, 'c')) + "{}", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopWorld world;
    write_file(world / "pending-referral.json", c.file);
    auto claim = read_pending_referral(world / "pending-referral.json");
    // Separates three outcomes: a claim, a success without one, and an error.
    EXPECT_EQ(claim ? claim->value_or("<none>") : claim.error().message(), c.result);
  }
}

// Neither a FIFO in the file's place nor a huge file holds the caller up:
// the FIFO is refused unopened for reading, and of the huge file no more
// than the limit and one byte is read.
TEST(PendingReferral, AFifoOrAHugeFileIsRefusedAtOnce) {
  test::DesktopWorld world;
  const std::filesystem::path file = world / "pending-referral.json";
  // Opening a FIFO for reading normally waits until a writer appears, and here none ever does.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // A reader that blocks would hang the whole test program, so the call runs in a child with a
  // time limit. The child returns 0 for the expected text and 1 for another; an end by signal
  // shows up as exited being false.
  auto fifo = test::run_in_child_within(
      5, [&] { return message_of(read_pending_referral(file)) == "not a regular file" ? 0 : 1; });
  EXPECT_TRUE(fifo.exited) << "ended by signal " << fifo.code;
  EXPECT_EQ(fifo.code, 0);

  // The FIFO has to go first, since opening it for writing would wait for a reader.
  std::filesystem::remove(file);
  write_file(file, referral_file(std::string(20, 'c')));
  // Extends the file to 1 TiB of zero bytes behind a valid referral, so only the part after the
  // first 60 bytes can cause the refusal.
  std::filesystem::resize_file(file, uint64_t{1} << 40);  // sparse: takes no space
  auto huge = test::run_in_child_within(5, [&] {
    return message_of(read_pending_referral(file)) == "安装信息无效，请重新运行Tovik Pellacor安装器" ? 0 : 1;
  });
  EXPECT_TRUE(huge.exited) << "ended by signal " << huge.code;
  EXPECT_EQ(huge.code, 0);
}

TEST(PendingReferral, MissingUnreadableAndRemoved) {
  test::DesktopWorld world;
  auto none = read_pending_referral(world / "pending-referral.json");
  // A missing file is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The parser's message stays beneath the installer's text.
  write_file(world / "pending-referral.json", "{");
  auto bad = read_pending_referral(world / "pending-referral.json");
  EXPECT_EQ(test::chain_of(bad),
            "安装信息无效，请重新运行Tovik Pellacor安装器: EOF while parsing an object at line 1 column 1");

  // A folder in its place cannot be read: the system's own error.
  std::filesystem::remove(world / "pending-referral.json");
  std::filesystem::create_directory(world / "pending-referral.json");
  auto unreadable = read_pending_referral(world / "pending-referral.json");
  // A folder is no regular file either, yet it gets the read error EISDIR, not the text the FIFO
  // gets, and without the installer's text around it.
  EXPECT_EQ(message_of(unreadable), "Is a directory (os error 21)");
  std::filesystem::remove(world / "pending-referral.json");

  write_file(world / "pending-referral.json", referral_file(std::string(20, 'c')));
  // Takes the configuration folder, whereas the reader takes the path of the file itself.
  remove_pending_referral(world.config());
  EXPECT_FALSE(std::filesystem::exists(world / "pending-referral.json"));
  remove_pending_referral(world.config());  // missing: ignored
}

}  // namespace
}  // namespace tovik::desktop
