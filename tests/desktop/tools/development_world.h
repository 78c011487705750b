// A world for developer mode: its own local application-data and runtime
// folders (the agent's and the development pipe's sockets live there), a
// storage root, a fake platform with an administrator and an ordinary
// account, a desktop state, and the development pipe served on a thread of
// the test. Local test packages are built at test time around the scripted
// test tool, so a Run starts a real program through the real agent.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/tools/development_pipe.h"
#include "platform/pipe.h"
#include "storage/file_digest.h"
#include "tests/desktop/signed_in.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::test {

// A package file on the developer's disk and its digest.
struct LocalPackage {
  std::filesystem::path path;
  std::string sha256;
};

// The pipe's answer to a request it refuses.
inline std::string error_reply(const std::string& message) {
  return json::canonical(nlohmann::json{{"error", message}, {"ok", false}});
}

// A "run" or "approve" request for `package`.
inline nlohmann::json package_request(const std::string& type, const LocalPackage& package,
                                      const std::string& module_id, const std::string& version) {
  return {{"type", type},
          {"package", package.path},
          {"package_sha256", package.sha256},
          {"module_id", module_id},
          {"version", version}};
}

// What the server writes until it closes the connection.
inline std::string read_to_end(platform::PipeStream& client) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto n = client.read_some(buffer, sizeof(buffer));
    if (!n || *n == 0) break;
    reply.append(buffer, *n);
  }
  return reply;
}

class DevelopmentWorld {
 public:
  DevelopmentWorld() : server_env_("TOVIK_DESKTOP_SERVER", std::nullopt) {
    platform_.add_account({"user@mail.com", "secret", {{"is_admin", false}}, std::nullopt});
    platform_.add_account({"admin@mail.com", "root", {{"is_admin", true}}, std::nullopt});
    std::filesystem::create_directories(config());
    desktop::StartOptions options;
    options.config_dir = config();
    options.server = platform_.base_url();
    auto opened = desktop::open_app_state(options);
    EXPECT_TRUE(opened) << opened.error().one_line();
    if (!opened) return;
    state_ = *opened;
    state_->storage.location.set(root());
    state_->tools.on_install_step = [this](std::string_view step) {
      std::lock_guard lock(steps_mutex_);
      steps_.emplace_back(step);
    };
  }
  ~DevelopmentWorld() {
    (void)stop_serving();
    // The agent ends its tools with it; the agent world fails the test for
    // any process left behind.
    if (agent_ && agent_->running()) {
      (void)control_exchange("{\"type\":\"shutdown\"}\n");
      EXPECT_EQ(agent_->wait_exit(), 0);
    }
  }
  DevelopmentWorld(const DevelopmentWorld&) = delete;
  DevelopmentWorld& operator=(const DevelopmentWorld&) = delete;

  std::filesystem::path config() const { return agent_world_.local_app_data() / "TovikPellacor"; }
  std::filesystem::path root() const { return agent_world_.root() / "storage"; }
  std::filesystem::path dir() const { return agent_world_.root(); }
  desktop::AppState& state() { return *state_; }
  const desktop::StorageLocation& location() const { return state_->storage.location; }
  FakePlatform& platform() { return platform_; }
  const AgentWorld& agent_world() const { return agent_world_; }

  // Signs in on the platform and stores the session, with the
  // administrator flag as the platform's sign-in would set it.
  void sign_in(bool admin) { sign_in_state(platform_, *state_, admin ? "admin@mail.com" : "user@mail.com", admin); }

  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(agent_world_, std::vector<std::string>{"--server", "http://127.0.0.1:9/"});
    ASSERT_TRUE(agent_->wait_until_serving());
  }
  AgentProcess& agent() { return *agent_; }

  // Serves the development pipe until the world ends.
  void serve() {
    desktop::DevelopmentPipeSettings settings;
    settings.stop_requested = [this] { return stopping_.load(); };
    std::promise<std::string> serving;
    auto path = serving.get_future();
    settings.on_serving = [&serving](const std::string& p) { serving.set_value(p); };
    server_ = std::thread(
        [this, settings = std::move(settings)] { served_ = desktop::serve_development_pipe(*state_, settings); });
    socket_ = path.get();
  }
  // Ends the serving thread; the serving's own outcome.
  Status stop_serving() {
    if (!server_.joinable()) return served_;
    stopping_ = true;
    (void)platform::connect_pipe_path(socket_, std::chrono::milliseconds(1000));
    server_.join();
    return served_;
  }
  const std::filesystem::path& socket() const { return socket_; }

  // One connection: writes the bytes, ends the writing side, reads the
  // reply until the server closes.
  std::string exchange_bytes(const std::string& bytes) {
    auto client = platform::connect_pipe(desktop::kDevelopmentPipeName);
    if (!client) {
      ADD_FAILURE() << client.error().one_line();
      return "";
    }
    EXPECT_TRUE(client->write_all(bytes));
    EXPECT_TRUE(client->close_write());
    return read_to_end(*client);
  }
  // One command as a developer tool sends it; the reply line without "\n".
  std::string exchange(const nlohmann::json& command) {
    std::string reply = exchange_bytes(command.dump() + "\n");
    EXPECT_TRUE(reply.ends_with("\n")) << reply;
    if (reply.ends_with("\n")) reply.pop_back();
    return reply;
  }
  nlohmann::json exchange_json(const nlohmann::json& command) {
    auto reply = json::parse(exchange(command));
    EXPECT_TRUE(reply) << "not JSON";
    return reply ? *reply : nlohmann::json();
  }

  // A local package: the manifest `change` may alter, written as
  // <dir>/<file_name>.
  LocalPackage write_package(const std::string& file_name, const nlohmann::json& manifest, const PackageFiles& files) {
    const std::filesystem::path path = dir() / "packages" / file_name;
    std::filesystem::create_directories(path.parent_path());
    const std::string bytes = tool_package(manifest, files);
    write_tree(path.parent_path(), {{path.filename().string(), bytes}});
    return {path, sha256_of(bytes)};
  }
  // The test tool as the package's entry "bin/tool", with a readme; the
  // module manifest of schema 1, which `change` may alter.
  LocalPackage tool_package_of(const std::string& module_id, const std::string& version,
                               const std::function<void(nlohmann::json&)>& change = {},
                               const std::string& file_name = "tool.tvpkg") {
    const PackageFiles files = tool_files();
    nlohmann::json manifest = module_manifest(module_id, version, files, "bin/tool");
    if (change) change(manifest);
    return write_package(file_name, manifest, files);
  }
  static const PackageFiles& tool_files() {
    static const PackageFiles files = [] {
      PackageFiles f;
      f["bin/tool"] = read_whole(TOVIK_TEST_TOOL_BINARY);
      f["readme.txt"] = "a tool under test";
      return f;
    }();
    return files;
  }
  static std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The script the test tool runs when started with this data folder.
  void script_tool(const std::filesystem::path& data_folder, const nlohmann::json& steps) {
    write_tree(data_folder, {{"test-tool-script.json", steps.dump()}});
  }

  // The install steps seen since the last call.
  std::vector<std::string> take_steps() {
    std::lock_guard lock(steps_mutex_);
    return std::exchange(steps_, {});
  }

 private:
  AgentWorld agent_world_;
  ScopedEnv server_env_;
  FakePlatform platform_;
  std::shared_ptr<desktop::AppState> state_;
  std::unique_ptr<AgentProcess> agent_;
  std::mutex steps_mutex_;
  std::vector<std::string> steps_;
  std::thread server_;
  std::atomic<bool> stopping_{false};
  Status served_;
  std::filesystem::path socket_;
};

}  // namespace tovik::test
