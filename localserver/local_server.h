// The local server as a whole: its data folder set up at first start (the
// certificate, the release key, the one account, the signed samples), the
// HTTPS listener on 127.0.0.1, and the deployment file that makes a desktop
// trust it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "localserver/local_platform.h"
#include "localserver/server_data.h"

namespace tovik::localserver {

inline constexpr char kLocalAccountEmail[] = "demo@tovik-pellacor.example";

struct ServerOptions {
  std::filesystem::path data;
  // The samples the build packed; read at first start only.
  std::filesystem::path samples;
  // 0: a free port, chosen at first start and kept.
  uint16_t port = 0;
  // Also written at every start when set.
  std::optional<std::filesystem::path> deployment_file;
  ConsoleLine console;
};

class LocalServer {
 public:
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Sets up a new data folder or opens one set up before, and listens.
  // The first start tells the account's e-mail and password on the
  // console; later starts only the e-mail.
  static Result<std::unique_ptr<LocalServer>> start(const ServerOptions& options);

  // "https://127.0.0.1:PORT".
  std::string base_url() const;
  uint16_t port() const { return record_.port; }
  const ServerFiles& files() const { return files_; }
  std::string release_public_key() const { return release_public_key_; }
  void stop();

 private:
  LocalServer() = default;
  struct Listener;
  ServerFiles files_;
  ServerRecord record_;
  std::string release_public_key_;
  std::unique_ptr<LocalPlatform> platform_;
  std::unique_ptr<Listener> listener_;
};

// deployment.json for a desktop that runs against this server: its address,
// its download host, its release key and its certificate as the CA file.
Status write_deployment(const std::filesystem::path& path, const std::string& server,
                        const std::string& release_public_key, const std::filesystem::path& ca_file);

}  // namespace tovik::localserver
