/*
 * Fetches a package over HTTP straight into its cache file. download_package turns the address
 * into attempts and runs them in turn until one succeeds; an attempt builds its own client,
 * measures the file on disk and either ends at once or streams a reply through a Receiver. The
 * Receiver needs its calls in the order head, body pieces, finish, because the head opens the file
 * and sets the counters the pieces build on. Between attempts the file's size tells the next one
 * where to continue.
 */
#include "desktop/tools/package_download.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/url.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(12);
constexpr auto kLongTimeout = std::chrono::seconds(2700);
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// A missing file, a failed lookup and an entry that is no regular file all give 0, which
// run_attempt reads as nothing to resume.
uint64_t existing_size(const std::filesystem::path& path) {
  auto info = platform::followed_entry_info(path);
  return info && info->kind == platform::EntryKind::kFile ? info->size : 0;
}

// Rounded to the nearest integer, saturating at the largest value.
uint64_t rate_of(uint64_t bytes, double seconds) {
  const double rate = std::round(static_cast<double>(bytes) / seconds);
  // The constant is 2^64, the first double too large for uint64_t; converting it or anything above
  // is undefined, so the check has to come before the cast.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

// One attempt's reply as it streams into the file.
class Receiver {
 public:
  Receiver(const AppState& app, std::string_view module_id, uint64_t existing, uint64_t expected_size,
           const std::filesystem::path& destination, const ProgressLabels& labels)
      : app_(app),
        module_id_(module_id),
        existing_(existing),
        expected_(expected_size),
        destination_(destination),
        labels_(labels) {}

  Status on_head(const net::StreamHead& head, std::optional<uint64_t>& body_limit) {
    if (head.status >= 400 && head.status <= 599) return Error("status " + std::to_string(head.status));
    const bool resume = existing_ > 0 && head.status == 206;
    auto out = platform::OutputFile::open(
        destination_, resume ? platform::OutputFile::Mode::kAppend : platform::OutputFile::Mode::kTruncate);
    TOVIK_TRY(out);
    out_.emplace(std::move(*out));
    start_ = resume ? existing_ : 0;
    // The length of a 206 reply covers the rest alone: 300 bytes on disk plus 700 to come make
    // 1000. Without a length the expected size stands in.
    total_ = std::max(start_ + head.content_length.value_or(0), expected_);
    // The limit counts this reply's bytes, not the file's: with 1000 expected and 300 kept, 700
    // may still come.
    if (expected_ != 0) body_limit = expected_ - start_;  // the file stops one byte past it
    started_ = app_.clock->steady_now();
    return {};
  }

  Status on_body(std::string_view piece) {
    TOVIK_TRY(out_->write(piece));
    received_ += piece.size();
    const uint64_t downloaded = start_ + received_;
    const double elapsed = std::chrono::duration<double>(app_.clock->steady_now() - started_).count();
    uint64_t rate = 0;
    uint64_t eta = 0;
    // The first piece can arrive within one clock tick; rate and time left then stay 0 instead of
    // being divided by zero.
    if (elapsed > 0) {
      rate = rate_of(downloaded - start_, elapsed);
      // With no known size the total can lie below what has arrived, and the unsigned difference
      // would wrap.
      const uint64_t left = total_ > downloaded ? total_ - downloaded : 0;
      // Rounds up: 700 bytes left at 300 a second give 2 plus 1, so 3 seconds.
      if (rate > 0) eta = left / rate + (left % rate != 0);
    }
    emit_download_progress(app_, module_id_, downloaded, total_, "download", rate, eta, labels_.resource_type,
                           labels_.resource_name, labels_.resource_index, labels_.resource_total);
    return {};
  }

  Status finish() { return out_ ? out_->close() : Status{}; }

 private:
  const AppState& app_;
  std::string_view module_id_;
  uint64_t existing_;
  uint64_t expected_;
  const std::filesystem::path& destination_;
  const ProgressLabels& labels_;
  std::optional<platform::OutputFile> out_;
  uint64_t start_ = 0;
  uint64_t total_ = 0;
  uint64_t received_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// One attempt; success when the destination holds the download.
Status run_attempt(const AppState& app, const DownloadAttempt& attempt, std::string_view module_id,
                   uint64_t expected_size, const std::filesystem::path& destination, const ProgressLabels& labels) {
  auto client = build_download_client(app.deployment, attempt.ipv4_only, true, std::string(kPackageUserAgent));
  TOVIK_TRY(client);
  const uint64_t existing = existing_size(destination);
  if (expected_size != 0 && existing == expected_size) {
    emit_download_progress(app, module_id, expected_size, expected_size, "verify", 0, 0, labels.resource_type,
                           labels.resource_name, labels.resource_index, labels.resource_total);
    return {};
  }
  net::StreamRequest request;
  request.url = attempt.url;
  // A file longer than expected, or one with no expected size to compare, is requested whole, and
  // a 200 reply then truncates it. With 300 of 1000 bytes present the header reads "bytes=300-".
  if (existing > 0 && existing < expected_size) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
  }

  Receiver receiver(app, module_id, existing, expected_size, destination, labels);
  net::StreamHandlers handlers{
      [&](const net::StreamHead& head, std::optional<uint64_t>& limit) { return receiver.on_head(head, limit); },
      [&](std::string_view piece) { return receiver.on_body(piece); }};
  auto outcome = (*client)->stream(request, handlers);
  // Closed before either result is examined, so a broken transfer also gets its file closed; the
  // transfer's error is returned ahead of the close's.
  Status closed = receiver.finish();
  TOVIK_TRY(outcome);
  TOVIK_TRY(closed);
  // Stopping at the limit does not come back as a stream error, so it must be turned into a
  // failure here.
  if (outcome->over_limit) return Error("the reply is longer than the expected size");
  return {};
}

}  // namespace

Result<std::vector<DownloadAttempt>> download_attempts(std::string_view address, const Deployment& deployment) {
  auto url = parse_url(address);
  if (!url) return std::move(url).error().context(std::string(kInvalidDownloadAddress));
  if (url->host && (*url->host == deployment.api_host() || *url->host == deployment.download_host)) {
    Status moved = url->set_host(deployment.download_host);
    if (!moved) return std::move(moved).error().context(std::string(kInvalidDownloadAddress));
  }
  const std::string text = url->text();
  return std::vector<DownloadAttempt>{{text, true}, {text, false}};
}

Result<std::shared_ptr<net::HttpClient>> build_download_client(const Deployment& deployment, bool ipv4_only,
                                                               bool long_timeout,
                                                               const std::optional<std::string>& user_agent) {
  net::HttpSettings settings;
  settings.ca_file = deployment.ca_file.string();
  settings.connect_timeout = kConnectTimeout;
  settings.timeout =
      long_timeout ? std::chrono::milliseconds(kLongTimeout) : std::chrono::milliseconds(kDefaultTimeout);
  settings.ipv4_only = ipv4_only;
  settings.user_agent = user_agent;
  settings.follow_redirects = true;
  return net::HttpClient::create(std::move(settings));
}

// An unusable address returns its own error before any request. If the first attempt breaks off
// after 300 of 1000 bytes, the second finds them on disk and asks for the other 700.
Status download_package(const AppState& app, std::string_view module_id, std::string_view address,
                        uint64_t expected_size, const std::filesystem::path& destination,
                        const ProgressLabels& labels) {
  auto attempts = download_attempts(address, app.deployment);
  TOVIK_TRY(attempts);
  for (const DownloadAttempt& attempt : *attempts) {
    // Each attempt's own error is dropped: the user learns that the
    // download failed, and the file keeps what arrived for the next try.
    if (run_attempt(app, attempt, module_id, expected_size, destination, labels)) return {};
  }
  return Error(std::string(kDownloadFailed));
}

}  // namespace tovik::desktop
