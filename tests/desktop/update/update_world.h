// What the update tests share: minisign keys made at test time with
// Debian's minisign, a release offered by the fake platform's update
// endpoint, and a state whose storage root, update key and clock are the
// test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/digest.h"
#include "desktop/app/app_state.h"
#include "desktop/storage/current_root.h"
#include "desktop/update/check.h"
#include "tests/desktop/platform_world.h"
#include "tests/desktop/recording_events.h"
#include "tests/support/minisign_key.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

// A clock whose pauses are recorded and return at once, and whose steady
// time moves only when the test moves it (or by `step` at each reading).
class InstantClock : public desktop::Clock {
 public:
  uint64_t unix_seconds() const override { return now; }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    ++readings_;
    steady_ += step;
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(duration);
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  size_t readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }
  uint64_t now = 1'700'000'000;
  std::chrono::milliseconds step{0};

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point steady_{};
  mutable std::vector<std::chrono::milliseconds> pauses_;
  mutable size_t readings_ = 0;
};

inline const std::string kStableEndpoint = "/api/v1/desktop-updates/linux/x86_64/" TOVIK_VERSION "?channel=stable";
inline const std::string kPreviewEndpoint = "/api/v1/desktop-updates/linux/x86_64/" TOVIK_VERSION "?channel=preview";

class UpdateWorld {
 public:
  explicit UpdateWorld(std::optional<FakePlatform::Tls> tls = std::nullopt, std::string host = "127.0.0.1")
      : world_(std::move(tls), std::move(host)) {
    std::filesystem::create_directories(root_.path());
    configure();
  }

  // The state's update key, events and clock after every reopen.
  void configure() {
    state().storage.location.set(root_.path());
    state().deployment.update_public_key = key_.public_key_base64();
    state().events = events_;
    state().clock = clock_;
  }

  // The release the endpoint offers on `endpoint`, its installer `bytes`
  // served at /files/installer, signed with the world's key.
  nlohmann::json offer(std::string_view bytes, const std::string& version = "9.1.0",
                       const std::string& endpoint = kStableEndpoint, std::string url = {}) {
    if (url.empty()) url = platform().base_url() + "/files/installer";
    nlohmann::json release = {
        {"version", version},          {"notes", "fixes"},    {"url", url}, {"signature", key_.sign_base64(bytes)},
        {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    platform().script("GET", endpoint, FakePlatform::json_reply(200, release), -1);
    return release;
  }
  void serve(std::string_view bytes,
             std::vector<FakePlatform::DownloadMode> modes = {FakePlatform::DownloadMode::kRanges}) {
    FakePlatform::Download download;
    download.block = std::string(bytes);
    download.modes = std::move(modes);
    platform().serve_download("/files/installer", download);
  }

  // The update as the check would parse it from `release`.
  desktop::DesktopUpdate update_of(const nlohmann::json& release, desktop::Headers headers = {}) {
    desktop::UpdaterRelease r;
    r.current_version = TOVIK_VERSION;
    r.version = release["version"];
    r.notes = release.value("notes", "");
    r.download_url = release["url"];
    r.signature = release["signature"];
    r.raw_json = release;
    r.headers = std::move(headers);
    auto update = desktop::parse_update_release(std::move(r));
    EXPECT_TRUE(update) << update.error().one_line();
    return update ? *update : desktop::DesktopUpdate{};
  }

  std::filesystem::path cache() const { return root_ / "desktop-update-cache"; }
  std::filesystem::path installer(const std::string& version = "9.1.0") const {
    return cache() / version / "installer.exe";
  }

  PlatformWorld& world() { return world_; }
  FakePlatform& platform() { return world_.platform(); }
  desktop::AppState& state() { return world_.state(); }
  RecordingEvents& events() { return *events_; }
  InstantClock& clock() { return *clock_; }
  const MinisignKey& key() const { return key_; }
  std::filesystem::path root() const { return root_.path(); }

 private:
  // The state (in world_) ends first: its pool finishes a running download
  // while the root and the platform still stand.
  TempDir root_;
  MinisignKey key_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  PlatformWorld world_;
};

}  // namespace tovik::test
