/*
 * Streamed downloads are run end to end against a fake server that each test starts for itself. A
 * test registers files or scripted replies, streams them through handlers that write into a
 * Received, and compares the outcome, the bytes and the order of calls; some also check what the
 * server noted in its journal. The small builders before the tests fill in settings, requests and
 * downloads, so that a test spells out just what it varies. The handlers keep a reference to the
 * Received, which must therefore outlive the stream call.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/fake_platform.h"

namespace tovik::net {
namespace {

using Mode = test::FakePlatform::DownloadMode;

std::string pattern(size_t size) {
  std::string out(size, '\0');
  // Without i / 251 the bytes would repeat every 256, and a lost or doubled block of 256 KiB would
  // go unnoticed. With it, byte 0 is 0 while byte 262144 is 1044 & 0xff = 20.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

struct Received {
  std::vector<std::string> calls;  // "head 200 1000", "body 300", ...
  std::string body;
  // Size of the biggest single piece handed over, to hold against the client's buffer size.
  size_t largest = 0;
};

// The handlers capture r by reference and head_answer by copy. The default answer accepts the
// body; passing an error makes on_head refuse it.
StreamHandlers recording(Received& r, Status head_answer = {}) {
  return StreamHandlers{[&r, head_answer](const StreamHead& head, std::optional<uint64_t>&) {
                          // A missing length is noted as "none", which keeps it apart from a
                          // length of 0.
                          r.calls.push_back("head " + std::to_string(head.status) + " " +
                                            (head.content_length ? std::to_string(*head.content_length) : "none"));
                          return head_answer;
                        },
                        [&r](std::string_view piece) {
                          // Consecutive pieces share one entry, so calls shows the order of head
                          // and body without depending on how the network cut the body up.
                          if (r.calls.empty() || !r.calls.back().starts_with("body")) r.calls.push_back("body");
                          r.body.append(piece);
                          r.largest = std::max(r.largest, piece.size());
                          return Status{};
                        }};
}

StreamRequest request(std::string url, std::optional<uint64_t> limit = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  StreamRequest r;
  r.url = std::move(url);
  r.body_limit = limit;
  r.headers = std::move(headers);
  return r;
}

// Redirects are followed with these settings; a test that wants the client's defaults builds an
// HttpSettings itself.
HttpSettings settings(bool ipv4_only, std::optional<std::string> user_agent = std::nullopt) {
  HttpSettings s;
  s.ipv4_only = ipv4_only;
  s.user_agent = std::move(user_agent);
  s.follow_redirects = true;
  return s;
}

test::FakePlatform::Download download(std::string block, std::vector<Mode> modes = {Mode::kRanges}, uint64_t size = 0) {
  test::FakePlatform::Download d;
  d.block = std::move(block);
  d.modes = std::move(modes);
  d.size = size;
  return d;
}

std::shared_ptr<HttpClient> client(HttpSettings s = settings(false)) {
  auto made = HttpClient::create(std::move(s));
  EXPECT_TRUE(made) << made.error().one_line();
  // EXPECT_TRUE records a failure and carries on, so the result is tested again before it is
  // dereferenced.
  return made ? *made : nullptr;
}

TEST(HttpStream, HeadBeforeTheBodyInPiecesOfTheBuffer) {
  test::FakePlatform server;
  // Three buffers of 256 KiB and 17 bytes make 786449. The range from byte 5 leaves 786444, which
  // is still three full buffers and a short rest of 12.
  const std::string file = pattern(3 * 256 * 1024 + 17);
  server.serve_download("/downloads/a.tvpkg", download(file));
  server.serve_download("/downloads/chunked.tvpkg", download(file, {Mode::kNoLength}));
  auto c = client(settings(false, "TovikPellacor/Test"));
  for (const char* path : {"/downloads/a.tvpkg", "/downloads/chunked.tvpkg"}) {
    SCOPED_TRACE(path);
    Received r;
    auto outcome = c->stream(request(server.base_url() + path, std::nullopt, {{"Range", "bytes=5-"}}), recording(r));
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    EXPECT_EQ(outcome->head.status, 206);
    EXPECT_EQ(outcome->received, file.size() - 5);
    EXPECT_FALSE(outcome->over_limit);
    EXPECT_EQ(r.body, file.substr(5));
    // An upper bound and not an equality, since a read from the network may bring less than a full
    // buffer.
    EXPECT_LE(r.largest, 256u * 1024);
    // Exactly one head and one run of body pieces: a second head or a body before the head would
    // add entries.
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0],
              std::string("head 206 ") +
                  (std::string(path).find("chunked") != std::string::npos ? "none" : std::to_string(file.size() - 5)));
  }
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].range, "bytes=5-");
  EXPECT_EQ(journal[0].user_agent, "TovikPellacor/Test");
  EXPECT_EQ(journal[0].host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpStream, ARefusedHeadReadsNoBody) {
  test::FakePlatform server;
  server.serve_download("/downloads/a.tvpkg", download("abc", {Mode::kServerError}));
  auto c = client();
  Received r;
  // The error returned by on_head comes back as it is, without the "error sending request" text
  // that transport failures carry.
  auto outcome = c->stream(request(server.base_url() + "/downloads/a.tvpkg"), recording(r, Error("status 503")));
  EXPECT_EQ(test::chain_of(outcome), "status 503");
  // The reply announces 25 bytes, yet no "body" entry follows the head.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"head 503 25"}));

  // An empty body still has its head.
  server.script("GET", "/empty", test::FakePlatform::Reply{204, "", "", {}, false, {}});
  Received empty;
  auto done = c->stream(request(server.base_url() + "/empty"), recording(empty));
  ASSERT_TRUE(done) << done.error().one_line();
  EXPECT_EQ(empty.calls, (std::vector<std::string>{"head 204 0"}));
}

TEST(HttpStream, StopsOneBytePastTheLimit) {
  test::FakePlatform server;
  const std::string file = pattern(1000);
  server.serve_download("/downloads/a", download(file));
  // A body of 2^40 bytes with no announced length: the test can finish in reasonable time just
  // because the client breaks off the transfer at the limit.
  server.serve_download("/downloads/endless", download(file, {Mode::kNoLength}, uint64_t{1} << 40));
  auto c = client();
  struct Case {
    std::string path;
    uint64_t limit;
    uint64_t received;
    bool over;
  };
  // What arrives is the smaller of the file's size and limit + 1. A limit of 1000 on 1000 bytes is
  // not exceeded; 999 is, by the last byte; 0 still lets one byte through. The limit of 300000
  // lies beyond the first 262144 bytes, so the count must carry over from one buffer to the next.
  const Case cases[] = {
      {"/downloads/a", 1000, 1000, false},
      {"/downloads/a", 999, 1000, true},
      {"/downloads/a", 100, 101, true},
      {"/downloads/a", 0, 1, true},
      {"/downloads/endless", 300000, 300001, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.limit));
    Received r;
    auto outcome = c->stream(request(server.base_url() + k.path, k.limit), recording(r));
    // Going over the limit is a successful outcome with a flag, so callers have to look at
    // over_limit themselves.
    ASSERT_TRUE(outcome) << outcome.error().one_line();
    EXPECT_EQ(outcome->received, k.received);
    // The byte past the limit reaches on_body too; a receiver may get one byte more than it
    // allowed.
    EXPECT_EQ(r.body.size(), k.received);
    EXPECT_EQ(outcome->over_limit, k.over);
  }
}

TEST(HttpStream, TheHeadSetsTheLimitOfItsBody) {
  test::FakePlatform server;
  server.serve_download("/downloads/a", download(pattern(1000)));
  Received r;
  StreamHandlers handlers = recording(r);
  // Just on_head is replaced; on_body still collects into r. The limit comes in as the request's
  // 500 and leaves as 1000 / 100 = 10, so the stream stops after 11 bytes.
  handlers.on_head = [](const StreamHead& head, std::optional<uint64_t>& limit) {
    EXPECT_EQ(limit, 500u);  // the request's
    limit = *head.content_length / 100;
    return Status{};
  };
  auto outcome = client()->stream(request(server.base_url() + "/downloads/a", 500), handlers);
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_TRUE(outcome->over_limit);
  EXPECT_EQ(outcome->received, 11u);
  EXPECT_EQ(r.body, pattern(11));
}

TEST(HttpStream, TransportFailures) {
  test::FakePlatform server;
  auto dropped = download(pattern(1000), {Mode::kDropAfter});
  // The connection ends after 400 of the 1000 announced bytes, hence the 600 in the expected
  // message.
  dropped.drop_after = 400;
  server.serve_download("/downloads/a", dropped);
  auto c = client();
  Received r;
  const std::string url = server.base_url() + "/downloads/a";
  EXPECT_EQ(test::chain_of(c->stream(request(url), recording(r))),
            "error sending request for url (" + url + "): transfer closed with 600 bytes remaining to read");
  // Bytes that came before the break were already handed over, so a failed stream can leave a
  // partial body with its receiver.
  EXPECT_EQ(r.body.size(), 400u);

  // The user agent is checked when the client is created, before a request exists. A line break in
  // it would start a header of its own.
  EXPECT_EQ(test::chain_of(HttpClient::create(settings(false, "Tovik\r\nX-Evil: 1"))),
            "build HTTP client: user agent holds a control character");
  // DEL, 0x7f, counts as a control character although it lies above the printable range.
  EXPECT_EQ(test::chain_of(HttpClient::create(settings(false, "a\x7f"))),
            "build HTTP client: user agent holds a control character");
  // A tab and the bytes of UTF-8 text are accepted. Those bytes are 0x80 and up, negative where
  // char is signed, so a plain comparison with 0x20 would wrongly refuse them.
  EXPECT_TRUE(HttpClient::create(settings(false, "Tovik\tPellacor/1.0 (中)")));
}

TEST(HttpStream, Ipv4OnlyNeverReachesAnIpv6Host) {
  test::FakePlatform server(std::nullopt, "[::1]", "::1");
  server.serve_download("/downloads/a", download("six"));
  const std::string url = server.base_url() + "/downloads/a";
  Received r;
  auto refused = client(settings(true))->stream(request(url), recording(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + url + ")");
  EXPECT_TRUE(r.calls.empty());
  // The same address works without the restriction, which shows that the server was up and that
  // the setting caused the failure. r can be reused because the refused stream left it empty.
  auto reached = client()->stream(request(url), recording(r));
  ASSERT_TRUE(reached) << reached.error().one_line();
  EXPECT_EQ(r.body, "six");
}

TEST(HttpStream, FollowsRedirectsOnlyWhenTheSettingsSaySo) {
  test::FakePlatform server;
  server.serve_download("/downloads/real", download("the package"));
  test::FakePlatform::Reply moved{302, "", "", {}, false, {{"Location", "/downloads/real"}}};
  // The count of -1 lets the reply serve both requests for this address below.
  server.script("GET", "/downloads/moved", moved, -1);
  Received r;
  auto outcome = client()->stream(request(server.base_url() + "/downloads/moved"), recording(r));
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(r.body, "the package");
  // The head is that of the final reply, with the 11 bytes of "the package"; the 302 on the way is
  // not reported to on_head.
  EXPECT_EQ(r.calls[0], "head 200 11");

  // Default settings do not follow redirects. The 302 is then an ordinary successful outcome whose
  // head the caller must judge.
  HttpSettings plain;
  Received stayed;
  outcome = client(plain)->stream(request(server.base_url() + "/downloads/moved"), recording(stayed));
  ASSERT_TRUE(outcome) << outcome.error().one_line();
  EXPECT_EQ(stayed.calls[0], "head 302 0");
}

TEST(HttpStream, RequestsAndStreamsShareTheSettings) {
  test::FakePlatform server;
  server.serve_download("/downloads/a", download("abc"));
  // One client serves both send and stream, so the two journal entries show that its user agent
  // applies to either path.
  auto c = client(settings(true, "TovikPellacor/Test"));
  HttpRequest get;
  get.url = server.base_url() + "/downloads/a";
  auto reply = c->send(get);
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(reply->body, "abc");
  Received r;
  ASSERT_TRUE(c->stream(request(get.url), recording(r)));
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& entry : journal) EXPECT_EQ(entry.user_agent, "TovikPellacor/Test");
}

}  // namespace
}  // namespace tovik::net
