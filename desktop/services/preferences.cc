/*
 * Reads and writes the user's switches and the remembered accounts. Preferences fall back to
 * defaults when their file cannot be used, and a legacy e-mail found there serves as a fallback
 * account or is migrated into the protected file. Loading and updating accounts share one
 * normalizing step, which keeps the list unique and bounded and the legacy pair equal to its first
 * entry. Reading and writing preferences use separate records, so older members are accepted but
 * not written back.
 */
#include "desktop/services/preferences.h"

#include <system_error>

#include "base/json/writer.h"
#include "base/text.h"
#include "storage/atomic_file.h"
#include "storage/protected_file.h"

namespace tovik::desktop {

namespace {

// A boolean that remembers whether the file held it, so that the two names
// of one member can be told apart.
struct SeenBool {
  bool value = false;
  bool seen = false;
};

// Marks the member as present before its value is decoded, so a false in the file differs from an
// absent member.
template <class Src>
bool decode_into(Src& src, SeenBool& out) {
  out.seen = true;
  return json::decode_into(src, out.value);
}

// The reading form. parse_preferences copies preview_enabled and auto_login from here
// unconditionally, so their defaults must match those of Preferences.
struct PreferencesFile {
  bool preview_enabled = false;
  SeenBool remember_credentials;
  SeenBool remember_account;  // the older name of remember_credentials
  std::string remembered_email;
  bool auto_login = true;
};

constexpr auto json_record(std::type_identity<PreferencesFile>) {
  using namespace json;
  using P = PreferencesFile;
  return record<P>("Preferences", field("preview_enabled", &P::preview_enabled, kDefault),
                   field("remember_credentials", &P::remember_credentials, kDefault),
                   field("remember_account", &P::remember_account, kDefault),
                   field("remembered_email", &P::remembered_email, kDefault),
                   field("auto_login", &P::auto_login, kDefault));
}

// The writing form. It has no remembered_email, so each save drops a legacy e-mail from the file.
struct WrittenPreferences {
  bool preview_enabled;
  bool remember_credentials;
  bool auto_login;
};

constexpr auto json_record(std::type_identity<WrittenPreferences>) {
  using namespace json;
  using W = WrittenPreferences;
  return record<W>("Preferences", field("preview_enabled", &W::preview_enabled),
                   field("remember_credentials", &W::remember_credentials), field("auto_login", &W::auto_login));
}

}  // namespace

Result<Preferences> parse_preferences(std::string_view text) {
  auto file = json::decode<PreferencesFile>(text);
  TOVIK_TRY(file);
  // Both names together count as a duplicate even when their values agree.
  if (file->remember_credentials.seen && file->remember_account.seen) {
    return Error(json::duplicate_field("remember_credentials"));
  }
  Preferences out;
  out.preview_enabled = file->preview_enabled;
  // With neither name in the file, the default of Preferences stays, which is true.
  if (file->remember_credentials.seen) out.remember_credentials = file->remember_credentials.value;
  if (file->remember_account.seen) out.remember_credentials = file->remember_account.value;
  out.remembered_email = std::move(file->remembered_email);
  out.auto_login = file->auto_login;
  return out;
}

Preferences load_preferences(const std::filesystem::path& config_dir) {
  auto text = storage::read_text_file(config_dir / kPreferencesFile);
  if (!text) return Preferences{};
  auto parsed = parse_preferences(*text);
  return parsed ? *parsed : Preferences{};
}

std::string preferences_text(const Preferences& p) {
  return json::write_pretty(WrittenPreferences{p.preview_enabled, p.remember_credentials, p.auto_login});
}

Status save_preferences(const std::filesystem::path& config_dir, const Preferences& preferences) {
  return storage::write_file_atomic(config_dir / kPreferencesFile, preferences_text(preferences));
}

RememberedCredentials normalize_saved_accounts(const RememberedCredentials& store) {
  std::vector<SavedAccount> candidates;
  if (!trim_unicode(store.email).empty()) candidates.push_back({store.email, store.password});
  candidates.insert(candidates.end(), store.accounts.begin(), store.accounts.end());
  RememberedCredentials out;
  for (const SavedAccount& c : candidates) {
    // Counts accepted accounts, so blank and repeated candidates use up no place.
    if (out.accounts.size() == kMaxSavedAccounts) break;
    std::string email(trim_unicode(c.email));
    if (email.empty()) continue;
    bool taken = false;
    for (const SavedAccount& a : out.accounts) taken = taken || equals_ascii_ci(a.email, email);
    if (taken) continue;
    out.accounts.push_back({std::move(email), c.password});
  }
  // Without a usable account the pair stays empty as well, even if the input held a password.
  if (!out.accounts.empty()) {
    out.email = out.accounts.front().email;
    out.password = out.accounts.front().password;
  }
  return out;
}

RememberedCredentials load_remembered_credentials(const std::filesystem::path& credentials_path,
                                                  const Preferences& preferences) {
  if (!preferences.remember_credentials) return {};
  auto store = storage::read_protected_json<RememberedCredentials>(credentials_path);
  if (store) return normalize_saved_accounts(*store);
  RememberedCredentials fallback;
  fallback.email = preferences.remembered_email;
  return normalize_saved_accounts(fallback);
}

Status update_remembered_accounts(const std::filesystem::path& credentials_path, std::string_view email,
                                  std::string_view password, bool remember) {
  if (!remember) return storage::remove_file_if_exists(credentials_path);
  auto read = storage::read_protected_json<RememberedCredentials>(credentials_path);
  // A store that cannot be read counts as empty, which is also how the first remembered account
  // gets its file.
  RememberedCredentials store = normalize_saved_accounts(read ? *read : RememberedCredentials{});
  const std::string trimmed(trim_unicode(email));
  // The old entry goes first, so a known account moves to the front with its new password instead
  // of appearing twice.
  std::erase_if(store.accounts, [&](const SavedAccount& a) { return equals_ascii_ci(a.email, trimmed); });
  if (!trimmed.empty()) store.accounts.insert(store.accounts.begin(), SavedAccount{trimmed, std::string(password)});
  // Eight other accounts and the new one make nine; the last, least recent one is dropped.
  if (store.accounts.size() > kMaxSavedAccounts) store.accounts.resize(kMaxSavedAccounts);
  // The pair still names the former first account. Normalizing puts a set pair ahead of the list,
  // so without this clearing that account would return to the front.
  store.email.clear();
  store.password.clear();
  return storage::write_protected_json(credentials_path, normalize_saved_accounts(store));
}

// Only the searched e-mail is trimmed; the stored ones are expected to be normalized already.
std::optional<SavedAccount> find_saved_account(const std::vector<SavedAccount>& accounts, std::string_view email) {
  const std::string_view wanted = trim_unicode(email);
  for (const SavedAccount& a : accounts) {
    if (equals_ascii_ci(a.email, wanted)) return a;
  }
  return std::nullopt;
}

Status migrate_legacy_remembered_email(const std::filesystem::path& config_dir,
                                       const std::filesystem::path& credentials_path, Preferences& preferences) {
  if (!preferences.remember_credentials || preferences.remembered_email.empty()) return {};
  std::error_code ec;
  const bool exists = std::filesystem::exists(credentials_path, ec);
  // A failed check counts as an existing file, because writing could replace stored accounts.
  if (exists || ec) return {};
  RememberedCredentials legacy;
  legacy.email = std::string(trim_unicode(preferences.remembered_email));
  // The credentials are written first: if that fails, preferences.json still holds the e-mail for
  // another try at the next start.
  TOVIK_TRY(storage::write_protected_json(credentials_path, legacy));
  TOVIK_TRY(save_preferences(config_dir, preferences));
  // Cleared only after both writes succeeded; the saved text never contained this member.
  preferences.remembered_email.clear();
  return {};
}

}  // namespace tovik::desktop
