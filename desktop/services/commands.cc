#include "desktop/services/commands.h"

#include "core/json/record.h"
#include "core/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/services/account_commands.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session_state.h"

namespace tovik::desktop {

Result<Json> saved_account(AppState& state, std::string_view email) {
  const Preferences preferences = load_preferences(state.config_dir);
  const RememberedCredentials store = load_remembered_credentials(state.credentials_path, preferences);
  auto found = find_saved_account(store.accounts, email);
  if (!found) return Error(std::string(kNoSavedAccount));
  return Json{{"email", found->email}, {"password", found->password}};
}

namespace {

void add_account_commands(CommandTable& table) {
  table.add("bootstrap", Runs::kTask, [](AppState& state, const Args&) -> Result<Answer> {
    auto text = bootstrap(state);
    TOVIK_TRY(text);
    return Answer::record_text(std::move(*text));
  });
  table.add("validate_session", Runs::kTask,
            [](AppState& state, const Args&) { return answer(validate_session(state)); });
  table.add("logout", Runs::kTask, [](AppState& state, const Args&) { return answer(logout(state)); });
  table.add("send_email_code", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto purpose = args.text("purpose");
    TOVIK_TRY(purpose);
    return answer(send_email_code(state, *email, *purpose));
  });
  table.add("login", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto password = args.text("password");
    TOVIK_TRY(password);
    auto replacement = args.optional_text("replacementCode");
    TOVIK_TRY(replacement);
    auto remember = args.flag("rememberCredentials");
    TOVIK_TRY(remember);
    auto auto_login = args.flag("autoLogin");
    TOVIK_TRY(auto_login);
    return answer(login(state, LoginArgs{*email, *password, *replacement, *remember, *auto_login}));
  });
  table.add("register", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto password = args.text("password");
    TOVIK_TRY(password);
    auto code = args.text("code");
    TOVIK_TRY(code);
    auto remember = args.flag("rememberCredentials");
    TOVIK_TRY(remember);
    auto auto_login = args.flag("autoLogin");
    TOVIK_TRY(auto_login);
    auto invitation = args.optional_text("invitationCode");
    TOVIK_TRY(invitation);
    return answer(register_account(state, RegisterArgs{*email, *password, *code, *remember, *auto_login, *invitation}));
  });
  table.add("reset_password", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto code = args.text("code");
    TOVIK_TRY(code);
    auto new_password = args.text("newPassword");
    TOVIK_TRY(new_password);
    return answer(reset_password(state, *email, *code, *new_password));
  });
  table.add("verify_password_reset", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto code = args.text("code");
    TOVIK_TRY(code);
    return answer(verify_password_reset(state, *email, *code));
  });
  table.add("confirm_password_reset", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto token = args.text("resetToken");
    TOVIK_TRY(token);
    auto email = args.text("email");
    TOVIK_TRY(email);
    auto new_password = args.text("newPassword");
    TOVIK_TRY(new_password);
    auto remember = args.flag("rememberCredentials");
    TOVIK_TRY(remember);
    return answer(confirm_password_reset(state, *token, *email, *new_password, *remember));
  });
}

}  // namespace

void add_platform_commands(CommandTable& table) {
  add_account_commands(table);
  table.add("saved_account", Runs::kNow, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    return answer(saved_account(state, *email));
  });
}

}  // namespace tovik::desktop
