// The local server's data folder: what it made at first start and keeps
// across restarts.
//
//   server.json          the port, the account's e-mail; written last, so a
//                        first start cut short is done again
//   tls/cert.pem, key.pem   the server's certificate (the CA the desktop trusts)
//   release-key.pem      the key that signs releases
//   accounts.json        the accounts, passwords as PBKDF2 digests only
//   releases.json        the signed catalogue and component releases
//   downloads/...        the packages and icons served under /downloads/
//   state.json           feedback, read announcements, approvals, withdrawals
//   diagnostics/*.jsonl  every diagnostics upload as it arrived
//   desktop-update.json  when present, the desktop update offered
//
// Every folder is the user's only (0700) and every file 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "localserver/platform_model.h"
#include "localserver/release_key.h"

namespace tovik::localserver {

inline constexpr uint32_t kPasswordRounds = 200000;

struct ServerFiles {
  std::filesystem::path folder;
  std::filesystem::path server_record() const { return folder / "server.json"; }
  std::filesystem::path tls() const { return folder / "tls"; }
  std::filesystem::path cert() const { return tls() / "cert.pem"; }
  std::filesystem::path tls_key() const { return tls() / "key.pem"; }
  std::filesystem::path release_key() const { return folder / "release-key.pem"; }
  std::filesystem::path accounts() const { return folder / "accounts.json"; }
  std::filesystem::path releases() const { return folder / "releases.json"; }
  std::filesystem::path downloads() const { return folder / "downloads"; }
  std::filesystem::path state() const { return folder / "state.json"; }
  std::filesystem::path diagnostics() const { return folder / "diagnostics"; }
  std::filesystem::path desktop_update() const { return folder / "desktop-update.json"; }
};

struct ServerRecord {
  uint16_t port = 0;
  std::string account_email;
};

// Whether a first start finished in this folder.
bool is_set_up(const ServerFiles& files);
Result<ServerRecord> read_server_record(const ServerFiles& files);
Status write_server_record(const ServerFiles& files, const ServerRecord& record);

// Creates the folder (0700) and its tls folder when missing; refuses a
// folder that is not a folder.
Status prepare_folder(const ServerFiles& files);

Result<std::vector<Account>> read_accounts(const std::filesystem::path& path);
Status write_accounts(const std::filesystem::path& path, const std::map<std::string, Account>& accounts);

// A password of 16 letters and digits from the system's random source.
std::string random_password();

// Imports the samples the build packed (`bundle`: samples.json with the
// packages and icons beside it): copies every file under downloads/ and
// writes releases.json, each release manifest completed with its
// package's address on https://127.0.0.1:PORT, digest and size, and signed
// with `key`.
Status import_samples(const ServerFiles& files, const std::filesystem::path& bundle, uint16_t port,
                      const ReleaseKey& key);

}  // namespace tovik::localserver
