// A window that records what was asked of it ("monitor main",
// "size 440x688", ...), and can be told to fail an operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/seams.h"

namespace tovik::test {

class RecordingWindow : public desktop::WindowOps {
 public:
  std::vector<std::string> log;
  std::optional<desktop::Monitor> monitor = desktop::Monitor{1366, 768, 1.0};
  std::string fail_monitor;  // the monitor query fails with this text
  std::string fail_on;       // the operation of this name fails

  Status set_icon(std::string_view label, const desktop::RgbaImage&) override {
    return record("icon " + std::string(label));
  }
  Result<std::optional<desktop::Monitor>> current_monitor(std::string_view label) override {
    log.push_back("monitor " + std::string(label));
    if (!fail_monitor.empty()) return Error(fail_monitor);
    return monitor;
  }
  Status set_min_size(std::string_view, uint32_t w, uint32_t h) override {
    return record("min " + std::to_string(w) + "x" + std::to_string(h));
  }
  Status set_resizable(std::string_view, bool resizable) override { return record(resizable ? "resizable" : "fixed"); }
  Status set_size(std::string_view, uint32_t w, uint32_t h) override {
    return record("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  Status center(std::string_view) override { return record("center"); }
  Status unminimize(std::string_view) override { return record("unminimize"); }
  Status show(std::string_view) override { return record("show"); }
  Status set_focus(std::string_view) override { return record("focus"); }

 private:
  Status record(std::string entry) {
    const std::string name = entry.substr(0, entry.find(' '));
    log.push_back(std::move(entry));
    if (name == fail_on) return Error(name + " refused by the window system");
    return {};
  }
};

}  // namespace tovik::test
