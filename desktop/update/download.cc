/*
 * Fetches an offered installer into the cache on the blocking pool and announces progress through
 * the state's event sink. start_background_update_download claims the shared downloading flag, and
 * the posted job calls download_desktop_update, with pauses, until one call succeeds or the calls
 * run out. Each call walks the download attempts; run_attempt looks for an installer already in
 * place, streams into the partial file through PartialReceiver, moves that file to the installer's
 * name and verifies it. The partial file carries progress between attempts, so a broken transfer
 * leaves it on disk.
 */
#include "desktop/update/download.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/url.h"
#include "desktop/app/app_state.h"
#include "desktop/storage/tree.h"
#include "desktop/tools/package_download.h"
#include "desktop/update/check.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace {

// Upper bound of one write, so the progress clock is consulted at least once per 16384 bytes
// received.
constexpr size_t kChunk = 16384;
constexpr auto kEventPause = std::chrono::seconds(1);

// Clamps instead of wrapping, since one operand comes from the server's Content-Length; a wrapped
// total would be smaller than the offset already on disk.
uint64_t saturating_sum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Does nothing without an event sink and ignores a failed emit, so reporting never decides a
// download's outcome.
void emit_state(AppState& state, const json::Json& payload) {
  if (state.events) (void)state.events->emit(kUpdateStateEvent, payload);
}

// The check's headers for one attempt's address: the credentials only to
// the platform's own hosts, and only over https.
Headers headers_for(const AppState& state, const DesktopUpdate& update, std::string_view address) {
  // An address that does not parse or has no host counts as foreign and gets no credential.
  auto url = parse_url(address);
  const bool own = url && url->scheme == "https" && url->host &&
                   (*url->host == state.deployment.api_host() || *url->host == state.deployment.download_host);
  Headers out;
  for (const auto& [name, value] : update.release.headers) {
    const bool credential =
        name.size() == 13 && std::equal(name.begin(), name.end(), "authorization",
                                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    if (credential && !own) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// What one attempt came to; an error ends it and the next one runs.
struct AttemptEnd {
  bool range_refused = false;
};

// Writes one response into the partial file. on_head must succeed before on_body runs, because it
// opens the file and sets the counters. The update and the path are held by reference and must
// outlive the receiver.
class PartialReceiver {
 public:
  PartialReceiver(AppState& state, const DesktopUpdate& update, const std::filesystem::path& partial, uint64_t resume)
      : state_(state), update_(update), partial_(partial), resume_(resume) {}

  Status on_head(const net::StreamHead& head, std::optional<uint64_t>& body_limit) {
    // Recorded apart from the error, because run_attempt may accept a 416 as proof that the
    // partial file is complete.
    if (head.status == 416 && resume_ > 0) {
      range_refused_ = true;
      return Error("range refused");
    }
    if (head.status < 200 || head.status > 299) return Error(std::string(kUpdateServerBusy));
    // Only 206 means the offset was honoured. A 200 carries the whole file, so the partial file is
    // truncated and counting restarts at 0; appending would duplicate its beginning.
    const bool appending = resume_ > 0 && head.status == 206;
    const uint64_t start = appending ? resume_ : 0;
    auto out = platform::OutputFile::open(
        partial_, appending ? platform::OutputFile::Mode::kAppend : platform::OutputFile::Mode::kTruncate);
    TOVIK_TRY(out);
    out_.emplace(std::move(*out));
    const uint64_t size = update_.status.size;
    // Content-Length of a 206 covers just the remainder, so the offset is added: 600 bytes to come
    // after 400 on disk make 1000. A fresh download with neither size has total 0, which
    // run_attempt reads as unknown.
    total_ = size != 0 ? size : saturating_sum(head.content_length.value_or(0), start);
    downloaded_ = start;
    // A body past the known size stops one byte after it, and the length
    // check then fails the attempt: a server cannot fill the disk.
    if (size != 0) body_limit = size > start ? size - start : 0;
    return {};
  }

  Status on_body(std::string_view piece) {
    while (!piece.empty()) {
      const std::string_view chunk = piece.substr(0, kChunk);
      piece.remove_prefix(chunk.size());
      TOVIK_TRY(out_->write(chunk));
      downloaded_ += chunk.size();
      const auto now = state_.clock->steady_now();
      // The empty last_event_ lets the first chunk report at once; later events are at least a
      // second apart.
      if (!last_event_ || now - *last_event_ >= kEventPause) {
        last_event_ = now;
        emit_state(state_, json::Json{{"phase", "downloading"},
                                      {"update", desktop_update_status_value(update_.status)},
                                      {"downloaded", downloaded_},
                                      {"total", total_}});
      }
    }
    return {};
  }

  // Succeeds without a file when on_head refused the response before opening one.
  Status close() { return out_ ? out_->close() : Status{}; }
  bool range_refused() const { return range_refused_; }
  uint64_t downloaded() const { return downloaded_; }
  uint64_t total() const { return total_; }

 private:
  AppState& state_;
  const DesktopUpdate& update_;
  const std::filesystem::path& partial_;
  uint64_t resume_;
  std::optional<platform::OutputFile> out_;
  uint64_t total_ = 0;
  uint64_t downloaded_ = 0;
  bool range_refused_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_event_;
};

// Every real folder of the cache but `keep`; links are left alone.
Status prune_cache(const std::filesystem::path& cache, const std::string& keep) {
  auto names = platform::list_folder(cache);
  TOVIK_TRY(names);
  for (const std::string& name : *names) {
    if (name == keep) continue;
    auto info = platform::entry_info(cache / name);
    TOVIK_TRY(info);
    // Deletion is best effort: a folder that cannot be removed stays, while listing and lookup
    // errors are returned.
    if (info->kind == platform::EntryKind::kFolder) (void)remove_tree_checked(cache / name);
  }
  return {};
}

// One attempt. `finished` is set when its outcome is the call's, success or
// not (a proved installer, or the verification after a 416).
Status run_attempt(AppState& state, const std::filesystem::path& cache, const DesktopUpdate& update,
                   const DownloadAttempt& attempt, std::optional<Status>& finished) {
  const auto installer = update_installer_path(cache, update.status.version);
  const auto folder = installer.parent_path();
  if (folder.empty() || cache.empty()) return Error(std::string(kUpdateCacheInvalid));
  Status made = platform::create_folders(folder);
  if (!made) return std::move(made).error().context("create " + folder.string());

  // An installer that already verifies settles the call before any request is built.
  if (verify_update_installer(installer, update, state.deployment)) {
    finished = Status{};
    return {};
  }
  if (auto info = platform::entry_info(installer); info) {
    Status removed = platform::remove_file(installer);
    if (!removed) return std::move(removed).error().context(std::string(kStaleInstallerStays));
  }

  const auto partial = update_partial_path(installer);
  uint64_t resume = 0;
  if (auto info = platform::followed_entry_info(partial); info && info->kind == platform::EntryKind::kFile) {
    resume = info->size;
    // A partial file longer than the known size cannot be a prefix of this installer. One of
    // exactly that size is kept: the request then asks for the range past its end, and a 416 leads
    // to its verification.
    if (update.status.size != 0 && resume > update.status.size) {
      TOVIK_TRY(platform::remove_file(partial));
      resume = 0;
    }
  }

  auto client = build_download_client(state.deployment, attempt.ipv4_only, false, std::string(kUpdateUserAgent));
  TOVIK_TRY(client);
  net::StreamRequest request;
  request.url = attempt.url;
  request.headers = headers_for(state, update, attempt.url);
  // Ranges count from 0, so 400 bytes on disk are bytes 0 to 399 and the request says bytes=400-.
  if (resume > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resume) + "-");

  PartialReceiver receiver(state, update, partial, resume);
  net::StreamHandlers handlers{
      [&](const net::StreamHead& head, std::optional<uint64_t>& limit) { return receiver.on_head(head, limit); },
      [&](std::string_view piece) { return receiver.on_body(piece); }};
  auto outcome = (*client)->stream(request, handlers);
  // Closed before any result is examined, so the file is no longer open here when it is renamed or
  // removed below.
  Status closed = receiver.close();

  if (receiver.range_refused()) {
    // resume is above 0 here, so an unknown size of 0 never matches and the partial file is
    // dropped instead.
    if (resume == update.status.size) {
      TOVIK_TRY(platform::replace_file_write_through(partial, installer));
      auto verified = verify_update_installer(installer, update, state.deployment);
      // Set on a verification error too, which keeps the remaining attempts of this call from
      // running.
      finished = verified ? Status{} : Status(std::move(verified).error());
      return {};
    }
    (void)platform::remove_file(partial);
    return Error(std::string(kRangeExpired));
  }
  TOVIK_TRY(outcome);
  TOVIK_TRY(closed);
  // A stream can end without an error and still be short. The partial file stays, so 700 of 1000
  // bytes lead to a resume from 700.
  if (receiver.total() != 0 && receiver.downloaded() != receiver.total()) return Error(std::string(kUpdateIncomplete));

  // The move comes first because verification reads the final path; the partial name is then gone,
  // so a rejected file is not resumed.
  TOVIK_TRY(platform::replace_file_write_through(partial, installer));
  auto verified = verify_update_installer(installer, update, state.deployment);
  if (!verified) {
    (void)platform::remove_file(installer);
    return std::move(verified).error();
  }
  // An error here leaves finished unset; the next attempt can then find the installer verified and
  // succeed without pruning.
  TOVIK_TRY(prune_cache(cache, folder.filename().string()));
  finished = Status{};
  return {};
}

}  // namespace

std::chrono::seconds update_retry_pause(uint32_t call, uint64_t now) {
  // The capped shift gives bases of 30, 60, 120 and then 240 seconds. For call 5 at time 100 the
  // pause is 240 + (135 mod 31 = 11) = 251 seconds.
  const uint64_t base = 30ULL << std::min<uint32_t>(call, 3);
  return std::chrono::seconds(base + (now + 7ULL * call) % 31);
}

bool start_background_update_download(AppState& state, DesktopUpdate update) {
  bool expected = false;
  // Test and claim are one atomic step, so of two concurrent callers only one posts the job, which
  // clears the flag when it ends.
  if (!state.update.downloading.compare_exchange_strong(expected, true)) return false;
  // Shared ownership keeps the update alive until the job has run; the state is captured by
  // reference and must outlive the job.
  auto shared = std::make_shared<DesktopUpdate>(std::move(update));
  state.blocking.post([&state, shared] { run_background_update_download(state, *shared); });
  return true;
}

void run_background_update_download(AppState& state, const DesktopUpdate& update) {
  // Clears the flag on every way out, after the final event has been emitted.
  struct Clear {
    AppState& state;
    ~Clear() { state.update.downloading = false; }
  } clear{state};
  std::optional<Error> last;
  for (uint32_t call = 0; call < kUpdateDownloadCalls; ++call) {
    Status done = download_desktop_update(state, update_cache_folder(state), update);
    if (done) {
      DesktopUpdateStatus status = update.status;
      status.ready = true;
      emit_state(state, json::Json{{"phase", "ready"}, {"update", desktop_update_status_value(status)}});
      return;
    }
    last = std::move(done).error();
    // No pause follows the last call, so the failure is announced at once.
    if (call + 1 < kUpdateDownloadCalls) state.clock->sleep_for(update_retry_pause(call, state.clock->unix_seconds()));
  }
  emit_state(state, json::Json{{"phase", "failed"},
                               {"update", desktop_update_status_value(update.status)},
                               {"message", last ? last->message() : std::string()}});
}

Status download_desktop_update(AppState& state, const std::filesystem::path& cache, const DesktopUpdate& update) {
  auto attempts = download_attempts(update.download_url, state.deployment);
  TOVIK_TRY(attempts);
  for (const DownloadAttempt& attempt : *attempts) {
    // Once set, this is the call's result, success or not; left empty, the loop moves to the next
    // attempt.
    std::optional<Status> finished;
    Status ended = run_attempt(state, cache, update, attempt, finished);
    if (finished) return std::move(*finished);
    (void)ended;  // this attempt's own error is dropped; the next one runs
  }
  return Error(std::string(kUpdateDownloadFailed));
}

}  // namespace tovik::desktop
