// The background download of an offered desktop release's installer into
// the update cache: resumed across attempts and restarts from
// installer.part, reported through `desktop-update-state`, retried for
// about a day, and proved (size, digest, signature) before it is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "desktop/update/release.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kUpdateStateEvent = "desktop-update-state";
inline constexpr std::string_view kUpdateUserAgent = "TovikPellacor/SilentUpdater";
inline constexpr std::string_view kUpdateCacheInvalid = "更新缓存目录无效";
inline constexpr std::string_view kStaleInstallerStays = "无法清理校验失败的更新缓存，请稍后重试";
inline constexpr std::string_view kRangeExpired = "更新包断点位置已失效，将自动重新下载";
inline constexpr std::string_view kUpdateServerBusy = "更新服务器暂时繁忙";
inline constexpr std::string_view kUpdateIncomplete = "更新包下载尚未完成";
inline constexpr std::string_view kUpdateDownloadFailed = "更新包下载失败，请稍后重试";

// Calls of download_desktop_update before the background download gives up.
inline constexpr uint32_t kUpdateDownloadCalls = 360;

// The pause after failed call `call` (from 0) at Unix time `now`:
// 30 * 2^min(call, 3) + ((now + 7 * call) mod 31) seconds.
std::chrono::seconds update_retry_pause(uint32_t call, uint64_t now);

// Claims `update_downloading` of the state and runs the download on the
// blocking pool; false (and nothing started) when one already runs.
bool start_background_update_download(AppState& state, DesktopUpdate update);

// The body of the background download: up to 360 calls of
// download_desktop_update with the cache folder resolved afresh each time
// and the state's clock pausing between them; then "ready" or "failed"
// (with the last error's text). Clears `update_downloading` at its end.
void run_background_update_download(AppState& state, const DesktopUpdate& update);

// Brings a verified installer.exe into <cache>/<version>/: at once when
// one is there; otherwise two attempts (IPv4 only first) that resume
// installer.part with "Range: bytes=R-", take a 416 on a complete partial
// file as the download, and prove the result. The Authorization header of
// the check goes only to the platform's own hosts over https. After a
// proved download every other real folder of the cache is deleted.
// Errors: "下载地址格式无效"; "更新包下载失败，请稍后重试" when both attempts
// failed; a 416's verification error.
Status download_desktop_update(AppState& state, const std::filesystem::path& cache, const DesktopUpdate& update);

}  // namespace tovik::desktop
