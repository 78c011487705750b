// A diagnostics store of its own per test: a temporary account folder, a
// clock the test sets, and helpers to read the queue file back.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "desktop/diagnostics/store.h"
#include "tests/desktop/desktop_world.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

class SetClock : public desktop::Clock {
 public:
  uint64_t unix_seconds() const override { return now; }
  uint64_t now = 1'700'000'000;
};

inline constexpr const char* kTestFingerprint = "fp-test-device";

class DiagnosticsWorld {
 public:
  DiagnosticsWorld() { reload(); }

  // The store as a new start would build it from the same folder.
  void reload() {
    auto loaded = desktop::load_desktop_diagnostics(local_.config(), "1.3.54", kTestFingerprint, clock_);
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    store_ = *loaded;
  }

  desktop::DesktopDiagnostics& store() { return store_; }
  desktop::DiagnosticQueue& queue() { return *store_.queue; }
  SetClock& clock() { return *clock_; }
  std::filesystem::path queue_file() const { return local_.config() / "diagnostics" / "desktop-queue.json"; }
  std::string file_text() const { return read_file(queue_file()); }
  json::Json file_json() const { return json::parse(file_text()).value(); }
  std::filesystem::path config() const { return local_.config(); }

  // Records under every switch on: sampled, enabled.
  void enable(uint32_t interval_minutes = 1, uint32_t retention_hours = 72) {
    desktop::DesktopDiagnosticPolicy on;
    on.enabled = true;
    on.device_sampled = true;
    on.upload_interval_minutes = interval_minutes;
    on.local_retention_hours = retention_hours;
    desktop::apply_diagnostic_policy(store_, on);
  }

  // Puts entries straight into the queue (and the file).
  void add_entry(desktop::QueuedDiagnostic entry) {
    std::lock_guard lock(queue().mutex);
    queue().entries.push_back(std::move(entry));
    desktop::persist_diagnostic_queue(queue());
  }
  std::vector<desktop::QueuedDiagnostic> entries() {
    std::lock_guard lock(queue().mutex);
    return queue().entries;
  }

 private:
  DesktopWorld local_;
  std::shared_ptr<SetClock> clock_ = std::make_shared<SetClock>();
  desktop::DesktopDiagnostics store_;
};

}  // namespace tovik::test
