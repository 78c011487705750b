// The user's switches (preferences.json) and the remembered accounts
// (credentials.dat, protected with the user's data-protection key), both in
// the account configuration folder. No lock guards either file: each
// operation reads afresh and replaces the whole file atomically, so a reader
// sees the old or the new file and the last writer wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

inline constexpr std::string_view kPreferencesFile = "preferences.json";

struct Preferences {
  bool preview_enabled = false;
  bool remember_credentials = true;
  std::string remembered_email;  // legacy: read, never written
  bool auto_login = true;
};

// Missing, unreadable or invalid: the defaults, silently.
Preferences load_preferences(const std::filesystem::path& config_dir);
// Exactly preview_enabled, remember_credentials, auto_login, pretty-printed.
Status save_preferences(const std::filesystem::path& config_dir, const Preferences& preferences);
// The text save_preferences writes.
std::string preferences_text(const Preferences& preferences);
// The reading rules, for a file's bytes.
Result<Preferences> parse_preferences(std::string_view text);

struct SavedAccount {
  std::string email;
  std::string password;
};

constexpr auto json_record(std::type_identity<SavedAccount>) {
  using namespace json;
  return record<SavedAccount>("SavedAccount", field("email", &SavedAccount::email),
                              field("password", &SavedAccount::password));
}

inline constexpr size_t kMaxSavedAccounts = 8;

struct RememberedCredentials {
  std::vector<SavedAccount> accounts;  // most recent first
  std::string email;                   // legacy pair: a copy of the first account
  std::string password;
};

constexpr auto json_record(std::type_identity<RememberedCredentials>) {
  using namespace json;
  using R = RememberedCredentials;
  return record<R>("RememberedCredentials", field("accounts", &R::accounts, kDefault),
                   field("email", &R::email, kDefault), field("password", &R::password, kDefault));
}

// Trimmed, non-empty e-mails, no two equal under ASCII case folding (the
// first wins), at most eight, the legacy pair first when it is set.
RememberedCredentials normalize_saved_accounts(const RememberedCredentials& store);
// Remembering off: an empty store, the file untouched. An unreadable file:
// the legacy e-mail of the preferences as one account without password.
RememberedCredentials load_remembered_credentials(const std::filesystem::path& credentials_path,
                                                  const Preferences& preferences);
// Remember off: deletes the file. On: puts the account first and rewrites.
Status update_remembered_accounts(const std::filesystem::path& credentials_path, std::string_view email,
                                  std::string_view password, bool remember);
std::optional<SavedAccount> find_saved_account(const std::vector<SavedAccount>& accounts, std::string_view email);

// Start-up: a legacy remembered e-mail moves into credentials.dat when that
// file does not exist yet; the preferences are then saved without it.
Status migrate_legacy_remembered_email(const std::filesystem::path& config_dir,
                                       const std::filesystem::path& credentials_path, Preferences& preferences);

inline constexpr std::string_view kNoSavedAccount = "这个账号没有已保存的登录信息，请重新输入账号和密码。";

}  // namespace tovik::desktop
