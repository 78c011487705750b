// The updater of the desktop program: asks the platform's update endpoint
// whether a newer release of this program exists, and runs a release's
// installer.
//
// The endpoint's three placeholders {{target}}, {{arch}} and
// {{current_version}} are filled with "linux", "x86_64" and this program's
// version. A 204, or a 200 whose release is not newer than the current
// version by semantic-version order, is no update; a 200 JSON release
// object gives `version`, `notes`, `url` (the installer's address) and
// `signature` (Base64 of a minisign signature), and its raw JSON is kept
// for the members the program reads itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "net/http_client.h"

namespace tovik::desktop {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";

// A release the endpoint offered.
struct UpdaterRelease {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  json::Json raw_json;
  // The headers the check was sent with, for the download.
  Headers headers;
};

class Updater {
 public:
  // `endpoint`: the address with its placeholders still in it.
  Updater(std::string endpoint, Headers headers, std::string current_version = TOVIK_VERSION)
      : endpoint_(std::move(endpoint)), headers_(std::move(headers)), current_version_(std::move(current_version)) {}

  // The endpoint with its placeholders filled (also in their
  // percent-encoded form, as a URL parser writes braces).
  std::string address() const;

  // None: no update. Errors: the transport's; "update endpoint answered
  // HTTP status N"; "update release is not valid: ..." (not JSON, not an
  // object, a member missing or of the wrong type, a version that is not
  // a semantic version).
  Result<std::optional<UpdaterRelease>> check(net::HttpClient& http) const;

 private:
  std::string endpoint_;
  Headers headers_;
  std::string current_version_;
};

// Reads a 200 reply's body as a release; none when it is not newer.
Result<std::optional<UpdaterRelease>> read_updater_release(std::string_view body, std::string_view current_version);

struct InstallerOptions {
  // Where the installer's private folder is made.
  std::filesystem::path work_parent;
  // TOVIK_INSTALL_DIR for the installer: the running program's folder.
  std::filesystem::path install_dir;
};

// Runs the installer's bytes (written to a new 0700 folder, started
// without a shell, waited for). Errors: the platform's, or "installer
// exited with status N".
Status run_update_installer(std::string_view bytes, const InstallerOptions& options);

}  // namespace tovik::desktop
