#include "desktop/services/commands.h"

#include "core/json/record.h"
#include "core/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/services/preferences.h"

namespace tovik::desktop {

Result<Json> saved_account(AppState& state, std::string_view email) {
  const Preferences preferences = load_preferences(state.config_dir);
  const RememberedCredentials store = load_remembered_credentials(state.credentials_path, preferences);
  auto found = find_saved_account(store.accounts, email);
  if (!found) return Error(std::string(kNoSavedAccount));
  return Json{{"email", found->email}, {"password", found->password}};
}

void add_platform_commands(CommandTable& table) {
  table.add("saved_account", Runs::kNow, [](AppState& state, const Args& args) -> Result<Json> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    return saved_account(state, *email);
  });
}

}  // namespace tovik::desktop
