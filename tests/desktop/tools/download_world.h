// A state of its own for package downloads: a temporary folder for the
// cache files, a fake download host on loopback, a recording emitter and
// a clock whose steady time moves one second at every reading, so rates
// and estimates are exact.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "desktop/app/app_state.h"
#include "desktop/services/catalog.h"
#include "desktop/tools/download_progress.h"
#include "tests/desktop/recording_events.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

class SteppingClock : public desktop::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1000 + readings_++));
  }

 private:
  mutable std::atomic<int64_t> readings_{0};
};

// The content of a test package: bytes that differ from position to
// position, so a piece in the wrong place shows.
inline std::string package_bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return out;
}

inline FakePlatform::Download served(std::string block, std::vector<FakePlatform::DownloadMode> modes = {},
                                     uint64_t size = 0) {
  FakePlatform::Download d;
  d.block = std::move(block);
  if (!modes.empty()) d.modes = std::move(modes);
  d.size = size;
  return d;
}

class DownloadWorld {
 public:
  explicit DownloadWorld(std::string bind = "127.0.0.1") : server_(std::nullopt, bind == "::1" ? "[::1]" : bind, bind) {
    app_.events = events_;
    app_.clock = std::make_shared<SteppingClock>();
    app_.deployment.server = "https://api.tovik.test";
    app_.deployment.download_host = "127.0.0.1";
    app_.resource_dir = [this]() -> Result<std::filesystem::path> { return dir_ / "program"; };
    std::filesystem::create_directories(package().parent_path());  // as the install makes it
  }

  desktop::AppState& app() { return app_; }
  FakePlatform& server() { return server_; }
  RecordingEvents& events() { return *events_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path package() const { return dir_ / "packages" / "m-1.0.0.tvpkg"; }
  std::string url(const std::string& path) const { return server_.base_url() + path; }

  // The progress events so far, decoded.
  std::vector<desktop::ToolDownloadProgress> progress() {
    std::vector<desktop::ToolDownloadProgress> out;
    for (const std::string& event : events_->events()) {
      const std::string name = "tool-download-progress ";
      EXPECT_TRUE(event.starts_with(name)) << event;
      auto decoded = json::decode<desktop::ToolDownloadProgress>(event.substr(name.size()));
      EXPECT_TRUE(decoded) << decoded.error().message();
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

 private:
  TempDir dir_;
  FakePlatform server_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  desktop::AppState app_;
};

}  // namespace tovik::test
