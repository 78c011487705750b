// A desktop state talking to an in-process fake platform, with the pools
// and the command table of the real program; the agent's running status is
// left out (mark_nothing_running).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/services/commands.h"
#include "desktop/services/session.h"
#include "tests/desktop/desktop_world.h"
#include "tests/desktop/signed_in.h"
#include "tests/support/fake_platform.h"

namespace tovik::desktop {
// Failures print the record, not its bytes.
inline void PrintTo(const SessionData& session, std::ostream* out) { *out << json::write(session); }
}  // namespace tovik::desktop

namespace tovik::test {

// Stands in for the agent's running status in tests of the platform's
// commands: no tool is running.
inline void mark_nothing_running(const std::string&, json::Json& catalog) {
  if (!catalog.is_object() || !catalog.contains("tools") || !catalog["tools"].is_array()) return;
  for (json::Json& tool : catalog["tools"]) {
    if (tool.is_object()) tool["runtime_status"] = json::Json{{"running", false}};
  }
}

class ManualClock : public desktop::Clock {
 public:
  uint64_t unix_seconds() const override { return now; }
  uint64_t now = 1'700'000'000;
};

class PlatformWorld {
 public:
  explicit PlatformWorld(std::optional<FakePlatform::Tls> tls = std::nullopt, std::string host = "127.0.0.1")
      : platform_(tls, host) {
    platform_.add_account({"user@mail.com", "secret", {{"is_admin", false}, {"name", "U"}}, std::nullopt});
    platform_.add_account({"admin@mail.com", "root", {{"is_admin", true}}, std::nullopt});
    if (tls) ca_file_ = tls->cert_file;
    reopen();
  }

  // A new state on the same folder, as a restart would build it.
  void reopen(std::optional<std::string> server = std::nullopt) {
    desktop::StartOptions options;
    options.config_dir = local_.config();
    options.server = server ? *server : platform_.base_url();
    options.clock = clock_;
    options.deployment.ca_file = ca_file_;
    options.deployment.download_host = "localhost";
    auto opened = desktop::open_app_state(options);
    ASSERT_TRUE(opened) << opened.error().one_line();
    state_ = *opened;
    state_->neighbours.merge_runtime_status = mark_nothing_running;
    dispatcher_ = std::make_unique<desktop::Dispatcher>(state_, table(), commands_);
  }

  // Signs in on the platform and stores the session as a sign-in would.
  desktop::SessionData sign_in(const std::string& email = "user@mail.com") {
    return sign_in_state(platform_, *state_, email);
  }

  Result<desktop::Answer> call(std::string_view name, json::Json args = json::Json::object()) {
    return desktop::call_command(*dispatcher_, name, std::move(args));
  }
  // The answer's text, or the error text.
  std::string text(std::string_view name, json::Json args = json::Json::object()) {
    auto r = call(name, std::move(args));
    return r ? r->text() : r.error().message();
  }

  FakePlatform& platform() { return platform_; }
  desktop::AppState& state() { return *state_; }
  std::filesystem::path operator/(std::string_view name) const { return local_ / name; }
  ManualClock& clock() { return *clock_; }

 private:
  static const desktop::CommandTable& table() {
    static const desktop::CommandTable t = [] {
      desktop::CommandTable table;
      desktop::add_platform_commands(table);
      return table;
    }();
    return t;
  }

  DesktopWorld local_;
  FakePlatform platform_;
  std::string ca_file_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  desktop::WorkerPool commands_{8};
  std::shared_ptr<desktop::AppState> state_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
};

// On the first save of session.dat, starts `overtaker` on another thread and
// holds the save until the overtaker has finished, or for 300 ms when it
// cannot finish: a change of the session that is serialised with the save
// waits for it instead of slipping in before the file is written.
class OvertakeFirstSave {
 public:
  OvertakeFirstSave(desktop::AppState& state, std::function<void()> overtaker)
      : state_(state), overtaker_(std::move(overtaker)) {
    state_.session.before_save = [this](const std::filesystem::path&) {
      if (started_.exchange(true)) return;
      done_ = std::async(std::launch::async, overtaker_);
      done_.wait_for(std::chrono::milliseconds(300));
    };
  }
  ~OvertakeFirstSave() {
    state_.session.before_save = nullptr;
    if (done_.valid()) done_.wait();
  }
  OvertakeFirstSave(const OvertakeFirstSave&) = delete;
  OvertakeFirstSave& operator=(const OvertakeFirstSave&) = delete;

  // Waits for the overtaker; false when no save ever started it.
  bool finish() {
    if (!started_) return false;
    done_.wait();
    return true;
  }

 private:
  desktop::AppState& state_;
  std::function<void()> overtaker_;
  std::atomic<bool> started_{false};
  std::future<void> done_;
};

}  // namespace tovik::test
