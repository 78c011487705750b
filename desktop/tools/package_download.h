// Bringing a tool package (.tvpkg) or a component package (.tvcomp) into
// its cache file from the network: two attempts, the first over IPv4
// only, resuming a partial file with a range request, one progress event
// per piece written. The bytes go straight into the cache file (no
// temporary name), so what a failure leaves is the next download's
// resume point; nothing here deletes it. Checking the file's digest is the
// caller's work. Everything blocks: run it on the blocking pool, inside an
// install that holds its lock (one download at a time per install).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/app/app_state.h"
#include "desktop/app/deployment.h"
#include "desktop/tools/download_progress.h"
#include "net/http_client.h"

namespace tovik::desktop {

inline constexpr std::string_view kPackageUserAgent = "TovikPellacor/PackageDownloader";
inline constexpr std::string_view kInvalidDownloadAddress = "下载地址格式无效";
inline constexpr std::string_view kDownloadFailed = "下载失败，请检查网络后重试";

// One try of one download.
struct DownloadAttempt {
  // As the URL parser serialises it (scheme and host lower case, default
  // port dropped, path percent-encoded).
  std::string url;
  // Only the host's IPv4 addresses are tried.
  bool ipv4_only = false;

  bool operator==(const DownloadAttempt&) const = default;
};

// Two attempts with the same address, IPv4 only first, then any address.
// An address on the deployment's API host or download host is fetched from
// the download host, its port, path and query kept; other hosts stay.
// Errors: "下载地址格式无效" over the parser's error when the text is no
// absolute URL, or when the download host cannot be set.
Result<std::vector<DownloadAttempt>> download_attempts(std::string_view address, const Deployment& deployment);

// The client of one attempt (no connection is shared between attempts):
// connect time-out 12 seconds; the whole request at most 2700 seconds
// with `long_timeout`, else 30; IPv4 only when asked; the deployment's CA
// file; the user agent when given; redirects followed. Errors: the
// transport's "build HTTP client" (a user agent with a control byte,
// libcurl that cannot be set up).
Result<std::shared_ptr<net::HttpClient>> build_download_client(const Deployment& deployment, bool ipv4_only,
                                                               bool long_timeout,
                                                               const std::optional<std::string>& user_agent);

// Downloads `address` into `destination`, with `expected_size` the size
// the manifest gives (0: none). Each attempt, in order, without a pause:
//  - a file already of the expected size gives one "verify" event (both
//    numbers the expected size) and success, without any request;
//  - a file shorter than expected is asked for the rest ("Range:
//    bytes=N-"); a 206 reply is appended, any other reply rewrites the
//    file from its first byte;
//  - a send error, a status from 400 to 599 (416 included), a file that
//    cannot be opened or written, or a body cut short ends the attempt;
//    the file is opened only once the final status is known, so an error
//    reply never touches it;
//  - a "download" event after every piece written: bytes in the file so
//    far and max(start + the reply's length, expected size), the rate
//    since the reply began and the seconds left at that rate.
// A body that would make the file longer than `expected_size` (when not
// 0) is stopped one byte past it, and the attempt fails: a server cannot
// fill the disk. The next download then starts over from the first byte.
// When both attempts failed: "下载失败，请检查网络后重试" (the attempts'
// own errors are dropped); a bad address: download_attempts' error. Events
// are emitted on this thread; a failed emit is ignored.
Status download_package(const AppState& app, std::string_view module_id, std::string_view address,
                        uint64_t expected_size, const std::filesystem::path& destination, const ProgressLabels& labels);

}  // namespace tovik::desktop
