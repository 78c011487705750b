// A desktop state against the local server of the test's own: the
// deployment the server writes, read as the program reads it, a storage
// root, and the command table of the platform services.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/deployment.h"
#include "desktop/app/pool.h"
#include "desktop/services/commands.h"
#include "tests/desktop/desktop_world.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

// Starts a local server, writes its address, key and certificate into a deployment file, opens the
// desktop state from that file and sends platform commands by name through a dispatcher. The
// constructor's order carries this: the server must run before its address is written, and the
// state must exist before the dispatcher takes it. Declaration order matters too, since run_ is
// initialised from dir_, and dispatcher_ is destroyed before the state and pool it was built with.
class LocalWorld {
 public:
  LocalWorld() : run_(dir_ / "server") {
    Status started = run_.start();
    EXPECT_TRUE(started) << started.error().one_line();
    localserver::LocalServer& server = run_.server();
    EXPECT_TRUE(localserver::write_deployment(dir_ / "program" / "deployment.json", server.base_url(),
                                              server.release_public_key(), server.files().cert()));
    auto deployment = desktop::read_deployment(dir_ / "program" / "deployment.json");
    EXPECT_TRUE(deployment) << deployment.error().one_line();
    desktop::StartOptions options;
    options.config_dir = local_.config();
    options.deployment = *deployment;
    options.server = deployment->server;
    auto opened = desktop::open_app_state(options);
    EXPECT_TRUE(opened) << opened.error().one_line();
    state_ = *opened;
    state_->neighbours.merge_runtime_status = test::mark_nothing_running;
    const std::filesystem::path program = dir_ / "program";
    // The lambda holds its own copy of the path, as it can be called after this constructor's
    // local is gone.
    state_->resource_dir = [program]() -> Result<std::filesystem::path> { return program; };
    state_->storage.location.set(dir_ / "root");
    // Built once, by the first LocalWorld, and reused by later ones, so it stays valid after the
    // constructor returns.
    static const desktop::CommandTable table = [] {
      desktop::CommandTable t;
      desktop::add_platform_commands(t);
      return t;
    }();
    dispatcher_ = std::make_unique<desktop::Dispatcher>(state_, table, commands_);
  }

  // The answer's text, or the error text.
  std::string text(std::string_view name, json::Json args = json::Json::object()) {
    auto r = desktop::call_command(*dispatcher_, name, std::move(args));
    return r ? r->text() : r.error().message();
  }
  // A failed command reaches the parser as its error message; text that is not JSON fails the
  // expectation and yields a default value.
  json::Json value(std::string_view name, json::Json args = json::Json::object()) {
    auto r = json::parse(text(name, std::move(args)));
    EXPECT_TRUE(r);
    return r ? *r : json::Json();
  }
  std::string sign_in() {
    return text("login", {{"email", localserver::kLocalAccountEmail},
                          {"password", run_.console_value("password")},
                          {"rememberCredentials", false},
                          {"autoLogin", false}});
  }

  test::LocalServerRun& run() { return run_; }
  desktop::AppState& state() { return *state_; }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::DesktopWorld local_;
  test::TempDir dir_;
  test::LocalServerRun run_;
  desktop::WorkerPool commands_{4};
  std::shared_ptr<desktop::AppState> state_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
};

// The result points into catalog, so the catalog must outlive it. The first match wins, and
// nullptr means no tool has that id.
inline const json::Json* tool_of(const json::Json& catalog, const std::string& module_id) {
  for (const json::Json& tool : catalog["tools"]) {
    if (tool["module_id"] == module_id) return &tool;
  }
  return nullptr;
}

}  // namespace tovik::test
