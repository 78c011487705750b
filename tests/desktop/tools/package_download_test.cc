/*
 * Runs the package downloader against a fake HTTP server and compares three records of each run:
 * the bytes left on disk, the requests in the server's journal and the progress events. A typical
 * test registers a reply, may put a partial file in place, calls the downloader and then reads
 * those records. The number of journal entries shows whether the second attempt was used, and the
 * Range header shows what the downloader made of the file it found. Address rewriting and client
 * settings are tested on their own, without a package file.
 */
#include "desktop/tools/package_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/desktop/tools/download_world.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using Mode = test::FakePlatform::DownloadMode;
using test::read_file;
using test::write_file;

const ProgressLabels kTool{};
// Index and total differ, so an event that swapped the two would fail.
const ProgressLabels kComponent{"component", "tovik-media-kit-x64", 2, 3};

// The module id is fixed to "m", which expect_download_events checks for. An expected size of 0
// means the size is not known.
Status download(test::DownloadWorld& world, const std::string& path, uint64_t expected,
                const ProgressLabels& labels = kTool) {
  return download_package(world.app(), "m", world.url(path), expected, world.package(), labels);
}

// What every "download" event of a reply must say: monotone counts within
// the total, the labels, and the rate and estimate as the stepping clock
// makes them (the k-th piece is read k seconds after the reply began).
void expect_download_events(const std::vector<ToolDownloadProgress>& events, uint64_t start, uint64_t total,
                            const ProgressLabels& labels) {
  ASSERT_FALSE(events.empty());
  // Starts at the bytes already on disk, so even the first event has to report something new.
  uint64_t previous = start;
  for (size_t k = 0; k < events.size(); ++k) {
    SCOPED_TRACE(k);
    const ToolDownloadProgress& e = events[k];
    EXPECT_EQ(e.module_id, "m");
    EXPECT_EQ(e.phase, "download");
    EXPECT_GT(e.downloaded, previous);
    EXPECT_EQ(e.total, total);
    // Rounds half up in integers, without the bytes that were there before the reply: 7 new bytes
    // by the second event (k = 1) give (14 + 2) / 4 = 4 for a true rate of 3.5.
    const uint64_t rate = ((e.downloaded - start) * 2 + (k + 1)) / (2 * (k + 1));  // rounded
    EXPECT_EQ(e.bytes_per_second, rate);
    // The guard keeps the unsigned subtraction from wrapping when more has arrived than the total
    // says.
    const uint64_t left = total > e.downloaded ? total - e.downloaded : 0;
    // Rounds up, so a started second counts whole: 50 bytes left at rate 40 give (50 + 39) / 40 =
    // 2. A rate of 0 reports 0 instead of dividing by it.
    EXPECT_EQ(e.eta_seconds, rate ? (left + rate - 1) / rate : 0);
    EXPECT_EQ(e.resource_type, labels.resource_type);
    EXPECT_EQ(e.resource_name, labels.resource_name);
    EXPECT_EQ(e.resource_index, labels.resource_index);
    EXPECT_EQ(e.resource_total, labels.resource_total);
    EXPECT_EQ(e.queue_position, 0u);
    previous = e.downloaded;
  }
}

TEST(DownloadAttempts, TwoAttemptsOnTheDownloadHost) {
  Deployment deployment;
  deployment.server = "https://api.tovik.test";
  deployment.download_host = "download.tovik.test";
  struct Case {
    std::string address;
    std::string url;  // or the error chain
  };
  // The third address shows the parser at work: scheme and host become lowercase, the default port
  // 443 goes, and "a b/.." cancels out. Hosts are compared whole, so a longer name that merely
  // begins with the API host is not rewritten.
  const Case cases[] = {
      // The API host and the download host go to the download host, port,
      // path and query kept.
      {"https://api.tovik.test/downloads/tools/m-1.0.tvpkg", "https://download.tovik.test/downloads/tools/m-1.0.tvpkg"},
      {"http://api.tovik.test:8080/x.tvpkg?sig=a%20b&n=1", "http://download.tovik.test:8080/x.tvpkg?sig=a%20b&n=1"},
      {"HTTPS://API.Tovik.Test:443/a b/../c.tvpkg?q#f", "https://download.tovik.test/c.tvpkg?q#f"},
      {"https://download.tovik.test:9443/c.tvcomp", "https://download.tovik.test:9443/c.tvcomp"},
      // Other hosts stay, in the parser's form.
      {"https://cdn.example/c.tvcomp", "https://cdn.example/c.tvcomp"},
      {"https://api.tovik.test.evil.example/c", "https://api.tovik.test.evil.example/c"},
      {"http://[::1]:8080/c", "http://[::1]:8080/c"},
      // No absolute URL.
      {"/downloads/c.tvcomp", "下载地址格式无效: relative URL without a base"},
      {"", "下载地址格式无效: relative URL without a base"},
      {"https://", "下载地址格式无效: empty host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto attempts = download_attempts(c.address, deployment);
    // The url column doubles as the expected error. A case that goes the wrong way fails on either
    // branch, since an address never equals an error text.
    if (!attempts) {
      EXPECT_EQ(attempts.error().one_line(), c.url);
      continue;
    }
    // Both attempts use the same address and differ only in the flag, which is true for the
    // IPv4-only first one.
    EXPECT_EQ(*attempts, (std::vector<DownloadAttempt>{{c.url, true}, {c.url, false}}));
  }

  // A download host that is no host cannot be set.
  deployment.download_host = "bad host";
  EXPECT_EQ(test::chain_of(download_attempts("https://api.tovik.test/c", deployment)),
            "下载地址格式无效: invalid host");
  // The same unusable download host does no harm here, because an address on another host is never
  // rewritten to it.
  EXPECT_TRUE(download_attempts("https://cdn.example/c", deployment));
}

TEST(PackageDownload, ResumesAPartialFileWithARange) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(100);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content));
  // The true first ten bytes, so the file matches only if the rest is appended at offset 10.
  write_file(world.package(), content.substr(0, 10));

  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100, kComponent));
  EXPECT_EQ(read_file(world.package()), content);
  const auto journal = world.server().journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].range, "bytes=10-");
  EXPECT_EQ(journal[0].user_agent, "TovikPellacor/PackageDownloader");
  const auto events = world.progress();
  // Counting starts at 10: the bytes already on disk are part of the downloaded count but not of
  // the rate.
  expect_download_events(events, 10, 100, kComponent);
  EXPECT_EQ(events.back().downloaded, 100u);
  EXPECT_EQ(events.back().eta_seconds, 0u);
}

TEST(PackageDownload, AReplyThatIgnoresTheRangeStartsOver) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(100);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content, {Mode::kIgnoreRange}));
  // Filler instead of the real first bytes: if the full reply were appended, or the old bytes
  // kept, the comparison below would show it.
  write_file(world.package(), std::string(10, 'X'));

  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100));
  EXPECT_EQ(read_file(world.package()), content);  // from its first byte
  EXPECT_EQ(world.server().journal().at(0).range, "bytes=10-");
  const auto events = world.progress();
  expect_download_events(events, 0, 100, kTool);  // counted from 0
  EXPECT_EQ(events.back().downloaded, 100u);
}

TEST(PackageDownload, TheSecondAttemptCompletesADroppedOne) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(300000);
  // The modes serve successive requests: the first reply breaks off after 70000 bytes, the second
  // honours the range.
  auto reply = test::served(content, {Mode::kDropAfter, Mode::kRanges});
  reply.drop_after = 70000;
  world.server().serve_download("/downloads/m.tvpkg", reply);

  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", content.size()));
  EXPECT_EQ(read_file(world.package()), content);
  const auto journal = world.server().journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].range, "");
  // What the broken reply delivered stays on disk, and the second attempt takes its offset from
  // that file.
  EXPECT_EQ(journal[1].range, "bytes=70000-");
  const auto events = world.progress();
  // Only the last count and the totals are checked, because the rate formula in
  // expect_download_events assumes a single reply.
  EXPECT_EQ(events.back().downloaded, content.size());
  for (const auto& e : events) EXPECT_EQ(e.total, content.size());
}

TEST(PackageDownload, ACompleteFileIsOnlyVerified) {
  test::DownloadWorld world;
  world.server().serve_download("/downloads/m.tvpkg", test::served(test::package_bytes(100)));
  write_file(world.package(), std::string(100, 'W'));  // whatever it holds

  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100, kComponent));
  EXPECT_EQ(read_file(world.package()), std::string(100, 'W'));
  // The length alone settles it: 100 bytes on disk against 100 expected means no request, even
  // though the content differs from the server's.
  EXPECT_TRUE(world.server().journal().empty());
  EXPECT_EQ(world.events().events(),
            (std::vector<std::string>{
                R"(tool-download-progress {"module_id":"m","downloaded":100,"total":100,"bytes_per_second":0,)"
                R"("eta_seconds":0,"phase":"verify","resource_type":"component","resource_name":"tovik-media-kit-x64",)"
                R"("resource_index":2,"resource_total":3,"queue_position":0})"}));
}

TEST(PackageDownload, TheApiHostIsFetchedFromTheDownloadHost) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(64);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content));
  const std::string port = std::to_string(world.server().port());
  // The rewrite keeps the port, so the fake server's own port has to be in the address. The mixed
  // case shows that the API host is matched regardless of letter case.
  ASSERT_TRUE(download_package(world.app(), "m", "http://API.tovik.test:" + port + "/downloads/m.tvpkg?sig=a%20b&n=1",
                               64, world.package(), kTool)
                  .ok());
  const auto journal = world.server().journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/downloads/m.tvpkg?sig=a%20b&n=1");
  EXPECT_EQ(journal[0].host, "127.0.0.1:" + port);
  EXPECT_EQ(read_file(world.package()), content);
}

TEST(PackageDownload, AnIpv6OnlyHostIsReachedByTheSecondAttempt) {
  test::DownloadWorld world("::1");
  const std::string content = test::package_bytes(100);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content));
  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100));
  EXPECT_EQ(read_file(world.package()), content);
  // The first attempt, IPv4 only, never reached it.
  EXPECT_EQ(world.server().journal().size(), 1u);
}

TEST(PackageDownload, ErrorRepliesNeverTouchTheFile) {
  struct Case {
    const char* what;
    Mode mode;
    std::optional<std::string> before;  // none: no file
  };
  const Case cases[] = {
      {"503 without a file", Mode::kServerError, std::nullopt},
      {"503 over a partial file", Mode::kServerError, std::string(10, 'p')},
      {"416 over a partial file", Mode::kRangeRefused, std::string(10, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DownloadWorld world;
    // A single mode answers both requests, so the second attempt meets the same refusal as the
    // first.
    world.server().serve_download("/downloads/m.tvpkg", test::served(test::package_bytes(100), {c.mode}));
    if (c.before) write_file(world.package(), *c.before);

    EXPECT_EQ(test::chain_of(download(world, "/downloads/m.tvpkg", 100)), "下载失败，请检查网络后重试");
    EXPECT_EQ(world.server().journal().size(), 2u);
    if (c.before) {
      // The partial file survives both failures and can still be resumed by a later call.
      EXPECT_EQ(read_file(world.package()), *c.before);
    } else {
      // A file opened before the status was checked would be left behind empty.
      EXPECT_FALSE(fs::exists(world.package()));
    }
    EXPECT_TRUE(world.events().events().empty());
  }
}

TEST(PackageDownload, WithoutAnExpectedSizeTheFileIsRewritten) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(100);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content));
  write_file(world.package(), content.substr(0, 10));

  // With no size to measure the ten bytes against, they are not resumed: the request carries no
  // range and the file starts again.
  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 0));
  EXPECT_EQ(read_file(world.package()), content);
  EXPECT_EQ(world.server().journal().at(0).range, "");
  expect_download_events(world.progress(), 0, 100, kTool);  // the reply's length
}

TEST(PackageDownload, AReplyWithoutALengthCountsTheExpectedSize) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(300000);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content, {Mode::kNoLength}));
  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", content.size()));
  EXPECT_EQ(read_file(world.package()), content);
  expect_download_events(world.progress(), 0, content.size(), kTool);

  // Without an expected size either, the total is what has arrived.
  test::DownloadWorld unsized;
  unsized.server().serve_download("/downloads/m.tvpkg", test::served(content, {Mode::kNoLength}));
  ASSERT_TRUE(download(unsized, "/downloads/m.tvpkg", 0));
  // With neither a length nor an expected size, the events carry a total of 0.
  for (const auto& e : unsized.progress()) EXPECT_EQ(e.total, 0u);
}

// A server that sends more than the manifest's size cannot fill the disk:
// the file stops one byte past the size, and the download fails.
TEST(PackageDownload, ABodyLongerThanTheExpectedSizeStopsOneBytePastIt) {
  struct Case {
    const char* what;
    test::FakePlatform::Download reply;
    std::optional<std::string> before;
  };
  const std::string block = test::package_bytes(1 << 20);
  // The resumed cases reach the limit from ten bytes: 91 more make 101, whether the reply honours
  // the range or restarts.
  const Case cases[] = {
      {"an honest length of 1 MiB", test::served(block), std::nullopt},
      {"an endless reply without length", test::served(block, {Mode::kNoLength}, uint64_t{1} << 40), std::nullopt},
      {"a resumed file and a reply from the start", test::served(block, {Mode::kIgnoreRange}), block.substr(0, 10)},
      {"a resumed file and too long a rest", test::served(block), block.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::DownloadWorld world;
    world.server().serve_download("/downloads/m.tvpkg", c.reply);
    if (c.before) write_file(world.package(), *c.before);

    EXPECT_EQ(test::chain_of(download(world, "/downloads/m.tvpkg", 100)), "下载失败，请检查网络后重试");
    // The 100 expected bytes plus the one that proves the body too long.
    EXPECT_EQ(fs::file_size(world.package()), 101u);
    // The second attempt found the file too long and started over.
    const auto journal = world.server().journal();
    ASSERT_EQ(journal.size(), 2u);
    // At 101 bytes the file exceeds the expected 100, so there is no valid offset to resume from.
    EXPECT_EQ(journal[1].range, "");
  }

  // Bytes beyond the announced length are never read.
  test::DownloadWorld world;
  auto reply = test::served(test::package_bytes(100), {Mode::kLongerThanAnnounced});
  reply.extra = 5000;
  world.server().serve_download("/downloads/m.tvpkg", reply);
  // This succeeds because reading ends at the announced 100 bytes; the 5000 extra ones never count
  // towards the size limit.
  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100));
  EXPECT_EQ(read_file(world.package()), test::package_bytes(100));
}

TEST(PackageDownload, AFileThatCannotBeOpenedFailsBothAttempts) {
  test::DownloadWorld world;
  world.server().serve_download("/downloads/m.tvpkg", test::served(test::package_bytes(100)));
  // No packages folder: the download's caller makes it.
  fs::remove(world.package().parent_path());
  EXPECT_EQ(test::chain_of(download(world, "/downloads/m.tvpkg", 100)), "下载失败，请检查网络后重试");
  // Both requests reach the server, since the file is opened only once a reply has arrived.
  EXPECT_EQ(world.server().journal().size(), 2u);
  EXPECT_TRUE(world.events().events().empty());
}

TEST(PackageDownload, ABadAddressSendsNothing) {
  test::DownloadWorld world;
  EXPECT_EQ(test::chain_of(download_package(world.app(), "m", "downloads/m.tvpkg", 100, world.package(), kTool)),
            "下载地址格式无效: relative URL without a base");
  // The address is parsed before anything is sent, so a relative one costs no attempt.
  EXPECT_TRUE(world.server().journal().empty());
}

TEST(PackageDownload, AFailedEmitChangesNothing) {
  test::DownloadWorld world;
  const std::string content = test::package_bytes(100);
  world.server().serve_download("/downloads/m.tvpkg", test::served(content));
  world.events().fail = true;
  ASSERT_TRUE(download(world, "/downloads/m.tvpkg", 100));
  EXPECT_EQ(read_file(world.package()), content);
  // The events were still offered to the failing sink; its error just does not end the download.
  EXPECT_FALSE(world.events().events().empty());
}

TEST(DownloadClient, SettingsOfOneAttempt) {
  Deployment deployment;
  EXPECT_TRUE(build_download_client(deployment, true, true, std::string(kPackageUserAgent)));
  EXPECT_TRUE(build_download_client(deployment, false, false, std::nullopt));
  // A line break would end the header early, so the client refuses to be built with it.
  EXPECT_EQ(test::chain_of(build_download_client(deployment, false, true, std::string("Tovik\n"))),
            "build HTTP client: user agent holds a control character");

  // The deployment's CA file is the one trusted.
  test::TempDir dir;
  auto tls = test::make_test_certificate(dir.path().string());
  test::FakePlatform server(tls, "localhost");
  server.serve_download("/downloads/m.tvpkg", test::served("tls bytes"));
  // Builds a new client on each call, so the CA file set between the two calls takes effect.
  const auto fetch = [&](const Deployment& d) {
    auto client = build_download_client(d, false, true, std::nullopt);
    EXPECT_TRUE(client);
    net::StreamRequest request;
    request.url = server.base_url() + "/downloads/m.tvpkg";
    return (*client)->stream(request, {});
  };
  EXPECT_FALSE(fetch(deployment));  // the system's roots do not know the test certificate
  deployment.ca_file = tls.cert_file;
  auto trusted = fetch(deployment);
  ASSERT_TRUE(trusted) << trusted.error().one_line();
  // The length of "tls bytes", so the whole body came through.
  EXPECT_EQ(trusted->received, 9u);
}

}  // namespace
}  // namespace tovik::desktop
