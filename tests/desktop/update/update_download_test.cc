// The installer's download into the update cache: resume, 416, the
// proofs, the cache's clean-up, the credentials' reach and the retries.
#include "desktop/update/download.h"

#include <gtest/gtest.h>

#include "desktop/update/check.h"
#include "tests/desktop/update/update_world.h"
#include "tests/support/expect.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::FakePlatform;
using test::message_of;
using test::UpdateWorld;
using Mode = FakePlatform::DownloadMode;

// The tests build an UpdateWorld whose fake platform offers a release and, where a transfer is
// wanted, serves the installer; update_of turns that release into the update that is downloaded or
// verified. Results are judged from outside: the ranges and authorizations in the platform's
// journal, the files in the cache folder, the recorded events and the pauses of the injected
// clock. Whatever a test puts into the cache has to be there before the call, because a partial
// file decides the first request. The last tests drive the background run, which repeats the
// download and reports through events and the downloading flag.
constexpr uint64_t kMiB = 1024 * 1024;

// 10 MiB that differ from block to block, so a misplaced piece shows.
std::string ten_mib() {
  std::string bytes;
  bytes.reserve(10 * kMiB);
  for (uint64_t i = 0; bytes.size() < 10 * kMiB; ++i) bytes += std::to_string(i) + ",";
  // The loop ends after a whole number and its comma, so it can run a few bytes past the target.
  // The cut makes the length exactly 10485760, which the range checks rely on.
  bytes.resize(10 * kMiB);
  return bytes;
}

// Entries for other targets are skipped, so the result has one range per request to `target`, in
// journal order. A request without a range shows as an empty string: {""} is one request from the
// first byte, {} is no request.
std::vector<std::string> ranges_of(FakePlatform& platform, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : platform.journal()) {
    if (e.target == target) out.push_back(e.range);
  }
  return out;
}

// A partial file of 4 MiB and a size of 10 MiB: the rest is asked for; a
// 206 is appended, a 200 replaces the file from its first byte.
TEST(DownloadDesktopUpdate, ResumesFromThePartialFile) {
  const std::string bytes = ten_mib();
  // Both rounds start from the same partial file and so send the same request; only the server's
  // answer differs.
  for (Mode mode : {Mode::kRanges, Mode::kIgnoreRange}) {
    SCOPED_TRACE(static_cast<int>(mode));
    UpdateWorld world;
    world.serve(bytes, {mode});
    const auto update = world.update_of(world.offer(bytes));
    // The partial file lives in the version folder beside the installer, and writing it does not
    // depend on an earlier download, so the folder is made here.
    std::filesystem::create_directories(world.installer().parent_path());
    test::write_file(world.cache() / "9.1.0" / "installer.part", bytes.substr(0, 4 * kMiB));

    ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
    // 4 * 1048576 = 4194304 is the number of bytes on disk and, as ranges count from zero, also
    // the offset of the first missing byte.
    EXPECT_EQ(ranges_of(world.platform(), "/files/installer"), std::vector<std::string>{"bytes=4194304-"});
    EXPECT_EQ(test::read_file(world.installer()), bytes);
    EXPECT_FALSE(std::filesystem::exists(world.cache() / "9.1.0" / "installer.part"));
    // An event is recorded as its name, a space and its JSON. "desktop-update-state " is 21
    // characters long, so the cut leaves the JSON alone.
    auto first = nlohmann::json::parse(world.events().events().at(0).substr(21));
    EXPECT_EQ(first["phase"], "downloading");
    EXPECT_EQ(first["total"], 10 * kMiB);
    if (mode == Mode::kRanges) {
      // An appended download counts the kept bytes too, so its first report already lies above
      // 4194304.
      EXPECT_GT(first["downloaded"].get<uint64_t>(), 4 * kMiB);
    } else {
      // A replaced file counts from zero again. A first report that still included the 4 MiB from
      // before would break this bound.
      EXPECT_LE(first["downloaded"].get<uint64_t>(), 16384u);
    }
  }
}

// A transfer cut off at 4 MiB: the second attempt of the same call asks
// for the rest.
TEST(DownloadDesktopUpdate, CutTransferResumesInTheNextAttempt) {
  const std::string bytes = ten_mib();
  UpdateWorld world;
  FakePlatform::Download download;
  download.block = bytes;
  // Modes are taken one per request: the first request is cut, the second gets the range it asks
  // for.
  download.modes = {Mode::kDropAfter, Mode::kRanges};
  download.drop_after = 4 * kMiB;
  world.platform().serve_download("/files/installer", download);
  const auto update = world.update_of(world.offer(bytes));
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  // The first attempt finds no partial file and sends no range. The 4194304 bytes that arrived
  // before the cut stay on disk and become the offset of the second.
  EXPECT_EQ(ranges_of(world.platform(), "/files/installer"), (std::vector<std::string>{"", "bytes=4194304-"}));
  EXPECT_EQ(test::read_file(world.installer()), bytes);
}

// A refused range is not a failure by itself: what follows depends on whether the partial file is
// already whole, so both cases are set up.
TEST(DownloadDesktopUpdate, RangeRefused) {
  const std::string bytes = ten_mib();
  {
    // Complete partial file: it is the download, proved without a transfer.
    UpdateWorld world;
    world.serve(bytes, {Mode::kRangeRefused});
    const auto update = world.update_of(world.offer(bytes));
    std::filesystem::create_directories(world.installer().parent_path());
    test::write_file(world.cache() / "9.1.0" / "installer.part", bytes);
    ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
    // The offset equals the full length, 10 * 1048576 = 10485760, which is one past the last byte.
    // The request is sent even though nothing is missing, and the refusal ends the transfer.
    EXPECT_EQ(ranges_of(world.platform(), "/files/installer"), std::vector<std::string>{"bytes=10485760-"});
    EXPECT_EQ(test::read_file(world.installer()), bytes);
    // No body arrived, so there was no progress to report.
    EXPECT_TRUE(world.events().events().empty());
  }
  {
    // Incomplete: deleted, and the next attempt starts over.
    UpdateWorld world;
    world.serve(bytes, {Mode::kRangeRefused, Mode::kRanges});
    const auto update = world.update_of(world.offer(bytes));
    std::filesystem::create_directories(world.installer().parent_path());
    test::write_file(world.cache() / "9.1.0" / "installer.part", bytes.substr(0, 100));
    ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
    // The 100 bytes on disk are correct here and are still given up: after the refusal the second
    // request carries no range and fetches the file whole.
    EXPECT_EQ(ranges_of(world.platform(), "/files/installer"), (std::vector<std::string>{"bytes=100-", ""}));
    EXPECT_EQ(test::read_file(world.installer()), bytes);
  }
}

// The partial file has 1004 bytes against a size of 1000, so it cannot be a beginning of the
// installer. It is given up before the first request, which is why the single request has no range
// instead of one from 1004.
TEST(DownloadDesktopUpdate, PartialLongerThanTheSizeStartsOver) {
  const std::string bytes(1000, 'b');
  UpdateWorld world;
  world.serve(bytes);
  const auto update = world.update_of(world.offer(bytes));
  std::filesystem::create_directories(world.installer().parent_path());
  test::write_file(world.cache() / "9.1.0" / "installer.part", bytes + "tail");
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  EXPECT_EQ(ranges_of(world.platform(), "/files/installer"), std::vector<std::string>{""});
  EXPECT_EQ(test::read_file(world.installer()), bytes);
}

// Neither the release nor the response tells a length here. The events then give 0 as the total,
// so a reader of them must take 0 as unknown and not divide by it; the download still has to
// succeed on the digest and the signature.
TEST(DownloadDesktopUpdate, WithoutAnySizeTheTotalIsZero) {
  const std::string bytes(50000, 'n');
  UpdateWorld world;
  world.serve(bytes, {Mode::kNoLength});
  auto release = world.offer(bytes);
  // offer returns its own copy of the JSON, so the field is missing from what update_of parses but
  // not from the endpoint's scripted answer.
  release.erase("size");
  const auto update = world.update_of(release);
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  for (const std::string& e : world.events().events()) {
    EXPECT_EQ(nlohmann::json::parse(e.substr(21))["total"], 0) << e;
  }
  EXPECT_EQ(test::read_file(world.installer()), bytes);
}

// What the proofs refuse is deleted; the installer that stays is proved.
TEST(DownloadDesktopUpdate, ProofsRefuseAnotherKeyAndAChangedByte) {
  const std::string bytes = "#!/bin/sh\nexit 0\n" + std::string(5000, '#');
  {
    UpdateWorld world;
    world.serve(bytes);
    test::MinisignKey other;
    auto release = world.offer(bytes);
    // Digest and size in the release still fit the served bytes, so the signature is the one thing
    // left to refuse them.
    release["signature"] = other.sign_base64(bytes);
    const auto update = world.update_of(release);
    // The download's outer message is the same for each cause, which is why the verifier is called
    // directly further down to see the exact one.
    EXPECT_EQ(message_of(download_desktop_update(world.state(), world.cache(), update)), kUpdateDownloadFailed);
    // A refused proof counts as a failed attempt, so the installer is fetched a second time before
    // the call gives up.
    EXPECT_EQ(world.platform().count("GET", "/files/installer"), 2u);
    EXPECT_FALSE(std::filesystem::exists(world.installer()));
    EXPECT_FALSE(std::filesystem::exists(world.cache() / "9.1.0" / "installer.part"));

    // The same file verified in place names the cause.
    test::write_file(world.installer(), bytes);
    EXPECT_EQ(chain_of(verify_update_installer(world.installer(), update, world.state().deployment)),
              std::string(kSignatureRejected) + ": the signature was made with another key");
  }
  {
    UpdateWorld world;
    std::string changed = bytes;
    // The script's two lines take 17 bytes, so index 100 lies in the padding. The length stays as
    // it was, the size check passes, and the digest has to notice the change.
    changed[100] = '!';
    world.serve(changed);
    // The release describes the unchanged bytes while the platform serves the changed ones.
    const auto update = world.update_of(world.offer(bytes));
    EXPECT_EQ(message_of(download_desktop_update(world.state(), world.cache(), update)), kUpdateDownloadFailed);
    EXPECT_FALSE(std::filesystem::exists(world.installer()));
    test::write_file(world.installer(), changed);
    EXPECT_EQ(chain_of(verify_update_installer(world.installer(), update, world.state().deployment)),
              kInstallerDigestWrong);
  }
}

// Each step mends what the previous check refused, so the next check is reached: no file, wrong
// length, right length with another digest, right bytes. After that the file stays right while
// signature and key vary.
TEST(VerifyUpdateInstaller, ChecksInOrder) {
  UpdateWorld world;
  const std::string bytes = "installer bytes";
  const auto update = world.update_of(world.offer(bytes));
  const auto path = world.installer();
  std::filesystem::create_directories(path.parent_path());
  auto verify = [&] { return chain_of(verify_update_installer(path, update, world.state().deployment)); };

  EXPECT_EQ(verify(), kInstallerMissing);
  test::write_file(path, bytes + "!");
  EXPECT_EQ(verify(), kInstallerSizeWrong);
  // This text has 15 characters like the real one, so the size check lets it through to the
  // digest.
  test::write_file(path, "INSTALLER bytes");
  EXPECT_EQ(verify(), kInstallerDigestWrong);
  test::write_file(path, bytes);
  EXPECT_EQ(verify(), "<ok>");
  auto proved = verify_update_installer(path, update, world.state().deployment);
  ASSERT_TRUE(proved);
  // The verifier hands back the bytes it proved, so a caller can go on with them without reading
  // the file a second time.
  EXPECT_EQ(proved->bytes, bytes);

  struct Case {
    std::string signature;
    std::string key;
    std::string error;
  };
  const std::string good_key = world.state().deployment.update_public_key;
  // The first three cases keep the good key and break the signature's form; the last three keep
  // the good signature and break the key. In "not base64!" the symbol 32 is the space at offset 3.
  // "abc" has three characters, and padded base64 needs a multiple of four.
  const Case cases[] = {
      {"not base64!", good_key, std::string(kSignatureFormInvalid) + ": Invalid symbol 32, offset 3."},
      {base64_encode("hello"), good_key, std::string(kSignatureFormInvalid) + ": a minisign signature has four lines"},
      {base64_encode("\xff\xfe"), good_key, std::string(kSignatureFormInvalid) + ": the signature is not UTF-8 text"},
      {update.signature, "", std::string(kNoUpdateKey)},
      {update.signature, "abc", "Invalid padding"},
      {update.signature, base64_encode("no key"),
       std::string(kUpdateKeyInvalid) + ": a minisign public key has two lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case changes a copy, so the good update stays usable for the next one and for the
    // legacy check.
    DesktopUpdate changed = update;
    changed.signature = c.signature;
    // The key is set in the world's shared state and outlives the loop, so the good key has to be
    // put back before anything else is verified.
    world.state().deployment.update_public_key = c.key;
    EXPECT_EQ(chain_of(verify_update_installer(path, changed, world.state().deployment)), c.error);
  }
  // Legacy signatures verify too.
  world.state().deployment.update_public_key = good_key;
  DesktopUpdate legacy = update;
  legacy.signature = world.key().sign_base64(bytes, true);
  EXPECT_EQ(chain_of(verify_update_installer(path, legacy, world.state().deployment)), "<ok>");
}

// The clean-up takes the folder of another version but leaves a loose file and a link in the cache
// alone.
TEST(DownloadDesktopUpdate, KeepsOnlyTheCurrentVersionFolder) {
  const std::string bytes = "new installer";
  UpdateWorld world;
  world.serve(bytes);
  const auto update = world.update_of(world.offer(bytes));
  std::filesystem::create_directories(world.cache() / "8.0.0");
  test::write_file(world.cache() / "8.0.0" / "installer.exe", "old");
  test::write_file(world.cache() / "stray-file", "kept");
  test::TempDir outside;
  test::write_file(outside / "precious", "p");
  // The link leads to a folder, so a check that follows links would take it for an old version.
  // Deleting through it would reach files outside the cache, which is why the target's content is
  // looked at as well.
  std::filesystem::create_directory_symlink(outside.path(), world.cache() / "linked");
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  EXPECT_FALSE(std::filesystem::exists(world.cache() / "8.0.0"));
  EXPECT_TRUE(std::filesystem::exists(world.cache() / "stray-file"));
  EXPECT_TRUE(std::filesystem::is_symlink(world.cache() / "linked"));
  EXPECT_EQ(test::read_file(outside / "precious"), "p");
  EXPECT_EQ(test::read_file(world.installer()), bytes);
}

// A server that sends more than the release's size cannot fill the disk:
// the body stops one byte past the size and the attempt fails.
TEST(DownloadDesktopUpdate, ABodyPastTheSizeStopsOneBytePastIt) {
  const std::string bytes(1000, 's');
  UpdateWorld world;
  // The response gives no length, so the limit of 1000 bytes can come only from the release.
  world.serve(std::string(4 * kMiB, 's'), {Mode::kNoLength});
  const auto update = world.update_of(world.offer(bytes));
  EXPECT_EQ(message_of(download_desktop_update(world.state(), world.cache(), update)), kUpdateDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(world.installer()));
  const auto partial = world.cache() / "9.1.0" / "installer.part";
  ASSERT_TRUE(std::filesystem::exists(partial));
  // 1000 + 1 = 1001 bytes: the extra byte is what tells a body that is too long from one that is
  // just complete. As the file is now longer than the size, a later attempt starts over instead of
  // resuming from it.
  EXPECT_EQ(std::filesystem::file_size(partial), bytes.size() + 1);
}

TEST(DownloadDesktopUpdate, AServerErrorFailsBothAttempts) {
  UpdateWorld world;
  world.serve("x", {Mode::kServerError});
  const auto update = world.update_of(world.offer("x"));
  EXPECT_EQ(message_of(download_desktop_update(world.state(), world.cache(), update)), kUpdateDownloadFailed);
  // One call makes two attempts, and the single mode in the list answers both requests.
  EXPECT_EQ(world.platform().count("GET", "/files/installer"), 2u);
  // An error's body must not end up in the partial file, or the next attempt would resume after
  // bytes that are not the installer's.
  EXPECT_FALSE(std::filesystem::exists(world.cache() / "9.1.0" / "installer.part"));
}

// The check's bearer goes with the download only to the platform's own
// hosts over https, and never across a redirect.
TEST(DownloadDesktopUpdate, CredentialsOnlyToTheOwnHostsOverHttps) {
  test::TempDir certs;
  const auto tls = test::make_test_certificate(certs.path().string());
  UpdateWorld world(tls, "localhost");
  const std::string token = world.world().sign_in().access_token;
  const desktop::Headers bearer{{"Authorization", "Bearer " + token}};
  const std::string bytes = "signed bytes";
  world.serve(bytes);

  // https on the download host: sent.
  auto own = world.update_of(world.offer(bytes), bearer);
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), own)), "<ok>");
  auto journal = world.platform().journal();
  ASSERT_FALSE(journal.empty());
  // The sign-in is in the journal too, so the download is looked up as the last entry.
  EXPECT_EQ(journal.back().authorization, "Bearer " + token);

  // What a download from `url` sent to `server`, which must see it once.
  auto authorization_at = [&](FakePlatform& server, const std::string& url) -> std::string {
    // Journal and cache are both emptied, so neither an earlier request nor an earlier file has a
    // part in what is seen next.
    server.clear_journal();
    std::filesystem::remove_all(world.cache());
    auto update = world.update_of(world.offer(bytes, "9.1.0", test::kStableEndpoint, url), bearer);
    EXPECT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>") << url;
    const auto seen = server.journal();
    // This text never equals the expected empty string. A server that was not asked, or was asked
    // twice, therefore fails the test instead of passing as one that got no credentials.
    if (seen.size() != 1) return "requests: " + std::to_string(seen.size());
    return seen[0].authorization;
  };
  FakePlatform::Download download;
  download.block = bytes;

  // Another host, plain http or https: none.
  FakePlatform elsewhere;
  elsewhere.serve_download("/files/installer", download);
  EXPECT_EQ(authorization_at(elsewhere, elsewhere.base_url() + "/files/installer"), "");
  FakePlatform secure_elsewhere(tls, "127.0.0.1");
  secure_elsewhere.serve_download("/files/installer", download);
  EXPECT_EQ(authorization_at(secure_elsewhere, secure_elsewhere.base_url() + "/files/installer"), "");

  // Redirected from the own host to another: none there.
  FakePlatform::Reply moved{302, "",    "text/plain",
                            {},  false, {{"Location", elsewhere.base_url() + "/files/installer"}}};
  world.platform().script("GET", "/files/moved", moved, -1);
  // The first request goes to the own host over https, where the bearer may be sent. The journal
  // that is read belongs to the second host, which the redirect leads to.
  EXPECT_EQ(authorization_at(elsewhere, world.platform().base_url() + "/files/moved"), "");
}

// The platform's own host, but in the clear: no credentials.
TEST(DownloadDesktopUpdate, NoCredentialsToTheOwnHostOverHttp) {
  UpdateWorld world;
  const std::string token = world.world().sign_in().access_token;
  const std::string bytes = "signed bytes";
  world.serve(bytes);
  // With the host matching, the missing https is the one reason left to hold the bearer back.
  world.state().deployment.download_host = "127.0.0.1";  // the fake platform's own name
  auto update = world.update_of(world.offer(bytes), {{"Authorization", "Bearer " + token}});
  // This guards the test's premise: with an https address the check below would say nothing about
  // plain http.
  ASSERT_TRUE(update.download_url.starts_with("http://127.0.0.1:")) << update.download_url;
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  std::vector<std::string> sent;
  for (const auto& e : world.platform().journal()) {
    if (e.target == "/files/installer") sent.push_back(e.authorization);
  }
  EXPECT_EQ(sent, std::vector<std::string>{""});
}

// Every call fails at once: 360 calls with the schedule's pauses between
// them on the injected clock, then "failed" with the last error, and the
// flag is clear again.
TEST(RunBackgroundUpdateDownload, RetriesOnTheScheduleThenFails) {
  UpdateWorld world;
  auto release = world.offer("x");
  // The address cannot be used at all, so each call fails without a transfer and the whole
  // schedule runs through quickly.
  release["url"] = "not an address";
  const auto update = world.update_of(release);
  world.clock().now = 1'700'000'123;
  // The run is called directly, so the flag is set by hand; finding it clear afterwards shows that
  // the run itself clears it.
  world.state().update.downloading = true;
  run_background_update_download(world.state(), update);
  EXPECT_FALSE(world.state().update.downloading);

  const auto pauses = world.clock().pauses();
  // Pauses lie between calls and none follows the last, so 360 calls make 359 pauses.
  ASSERT_EQ(pauses.size(), kUpdateDownloadCalls - 1);
  for (uint32_t i = 0; i < pauses.size(); ++i) {
    ASSERT_EQ(pauses[i], std::chrono::milliseconds(update_retry_pause(i, world.clock().now))) << i;
  }
  // The spread comes from the clock's seconds: 1700000123 % 31 = 20, so the first pause is 30 + 20
  // = 50 seconds. The remainder keeps it between 30 and 60.
  EXPECT_EQ(pauses[0], std::chrono::seconds(30 + (1'700'000'123 % 31)));
  const auto events = world.events().events();
  // The failures in between are silent; one event is sent when the run gives up.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"(desktop-update-state {"message":"下载地址格式无效","phase":"failed","update":)"))
      << events[0];
}

TEST(RunBackgroundUpdateDownload, ARetryThatSucceedsIsReady) {
  const std::string bytes = "bytes";
  UpdateWorld world;
  // A call makes two attempts, so both server errors fall into the first call. That costs one
  // pause, and the third mode lets the second call succeed.
  world.serve(bytes, {Mode::kServerError, Mode::kServerError, Mode::kRanges});
  const auto update = world.update_of(world.offer(bytes));
  ASSERT_TRUE(start_background_update_download(world.state(), update));
  // A start while a run is under way is turned down, so two runs never write the same partial
  // file.
  EXPECT_FALSE(start_background_update_download(world.state(), update));
  // The run works beside the test on another thread, so pauses, events and the installer are read
  // only after the flag has cleared.
  ASSERT_TRUE(test::eventually([&] { return !world.state().update.downloading; }));
  EXPECT_EQ(world.clock().pauses(), std::vector<std::chrono::milliseconds>{update_retry_pause(0, world.clock().now)});
  const auto events = world.events().events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with(R"(desktop-update-state {"phase":"ready")")) << events.back();
  EXPECT_EQ(test::read_file(world.installer()), bytes);
}

}  // namespace
}  // namespace tovik::desktop
