// A world for tool installs: a storage root of its own, a fake platform
// that serves packages and component releases, a release key made for the
// test, and a desktop state that records every progress event.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app/app_state.h"
#include "desktop/services/catalog.h"
#include "desktop/tools/download_progress.h"
#include "tests/desktop/recording_events.h"
#include "tests/support/fake_platform.h"
#include "tests/support/package_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/user_world.h"

namespace tovik::test {

// `size` bytes that do not deflate, the same for the same seed.
inline std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// A component the fake platform publishes: its package and signed release.
struct PublishedComponent {
  std::string id;
  std::string version;
  std::string package;
  nlohmann::json manifest;  // the signed one
};

class InstallWorld {
 public:
  // Over TLS the platform is named `host`, which is then the download host
  // too, and its certificate the deployment's CA file.
  explicit InstallWorld(std::optional<FakePlatform::Tls> tls = std::nullopt, std::string host = "127.0.0.1")
      : key_env_("TOVIK_RELEASE_PUBLIC_KEY_B64", std::nullopt),
        server_env_("TOVIK_DESKTOP_SERVER", std::nullopt),
        platform_(tls, host),
        host_(host),
        ca_file_(tls ? tls->cert_file : "") {
    std::filesystem::create_directories(dir_.account_folder());
    std::filesystem::create_directories(resources());
    reopen();
  }

  // A state as the program builds it, with this world's deployment.
  void reopen() {
    desktop::StartOptions options;
    options.config_dir = dir_.account_folder();
    options.deployment = deployment;
    options.server = platform_.base_url();
    auto opened = desktop::open_app_state(options);
    ASSERT_TRUE(opened) << opened.error().one_line();
    state_ = *opened;
    state_->storage.location.set(root());
    state_->events = events_;
    const std::filesystem::path resources_dir = dir_ / "program";
    state_->resource_dir = [resources_dir]() -> Result<std::filesystem::path> { return resources_dir; };
  }

  std::filesystem::path root() const { return dir_ / "root"; }
  // Where the installer places its packages: <program>/resources/<kind>.
  std::filesystem::path resources() const { return dir_ / "program" / "resources"; }
  desktop::AppState& state() { return *state_; }
  FakePlatform& platform() { return platform_; }
  RecordingEvents& events() { return *events_; }
  const TestSigner& signer() const { return signer_; }
  std::string url(const std::string& path) const { return platform_.base_url() + path; }

  // Serves a tool package and gives a signed release of it.
  desktop::ReleaseEnvelope publish_tool(const std::string& module_id, const std::string& version,
                                        const std::string& package, const PackageFiles& files,
                                        const std::string& entrypoint, const nlohmann::json& dependencies = nullptr,
                                        std::optional<uint64_t> size = std::nullopt) {
    const std::string path = "/downloads/tools/" + module_id + "-" + version + ".tvpkg";
    platform_.serve_download(path, {package});
    nlohmann::json manifest = {{"package_sha256", sha256_of(package)},
                               {"package_url", url(path)},
                               {"package_size", size.value_or(package.size())},
                               {"entrypoint", entrypoint},
                               {"files", file_digests_of(files)},
                               {"single_instance", false}};
    if (!dependencies.is_null()) manifest["dependencies"] = dependencies;
    return sign_release(version, manifest);
  }
  desktop::ReleaseEnvelope sign_release(const std::string& version, const nlohmann::json& manifest) const {
    return {7, version, manifest, sign_manifest(signer_, manifest)};
  }

  // Serves a component package and its signed release, which `change` may
  // alter before it is signed. Each id and version is published once.
  PublishedComponent publish_component(const std::string& id, const std::string& version, const PackageFiles& files,
                                       const std::vector<std::string>& critical,
                                       const std::function<void(nlohmann::json&)>& change = {}) {
    PublishedComponent c{id, version, component_package(component_manifest(id, version, files, critical), files), {}};
    const std::string path = "/downloads/components/" + id + "-" + version + ".tvcomp";
    platform_.serve_download(path, {c.package});
    c.manifest = component_manifest(id, version, files, critical);
    c.manifest["package_url"] = url(path);
    c.manifest["package_sha256"] = sha256_of(c.package);
    c.manifest["package_size"] = c.package.size();
    if (change) change(c.manifest);
    answer_component_release(c.id, c.version, c.manifest);
    return c;
  }
  void answer_component_release(const std::string& id, const std::string& version, const nlohmann::json& manifest) {
    platform_.script(
        "GET", "/api/v1/launcher/components/" + id + "/" + version,
        FakePlatform::json_reply(200, {{"manifest", manifest}, {"signature", sign_manifest(signer_, manifest)}}), -1);
  }

  // The built-in .NET component, provided by the installer's resources.
  std::string provide_builtin(const PackageFiles& files, const std::vector<std::string>& critical,
                              const std::string& version = "8.0.28") {
    const std::string id = "tovik-dotnet8-wpf-x64";
    const std::string package = component_package(component_manifest(id, version, files, critical), files);
    write_tree(resources() / "components", {{id + "-" + version + ".tvcomp", package}});
    deployment.component_digests[id] = sha256_of(package);
    deployment.component_sizes[id] = package.size();
    reopen();
    return package;
  }

  // Every file below the root with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root())) return out;
    for (const auto& [path, what] : snapshot(root())) {
      if (what.starts_with("file ")) out[path] = what.substr(what.find(' ', 5) + 1);
    }
    return out;
  }

  // The world's own folder (a user of its own): the root, the program's
  // folder and the local application-data and runtime folders are inside it.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  UserWorld dir_;
  ScopedEnv key_env_;
  ScopedEnv server_env_;
  TestSigner signer_;
  FakePlatform platform_;
  std::string host_;
  std::string ca_file_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<desktop::AppState> state_;

 public:
  // The deployment the next reopen() gives the state; declared last, as it
  // names the platform and the key.
  desktop::Deployment deployment = [this] {
    desktop::Deployment d;
    d.server = platform_.base_url();
    d.download_host = host_;
    d.ca_file = ca_file_;
    d.release_public_key = signer_.public_key_base64();
    return d;
  }();
};

}  // namespace tovik::test
