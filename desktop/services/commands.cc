#include "desktop/services/commands.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/services/account_commands.h"
#include "desktop/services/api_client.h"
#include "desktop/services/catalog.h"
#include "desktop/services/content.h"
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

// A command that forwards one signed-in request without arguments and
// answers the platform's reply.
void add_forward(CommandTable& table, std::string name, std::string method, std::string path) {
  table.add(std::move(name), Runs::kTask, [method = std::move(method), path = std::move(path)](AppState& state, const Args&) {
    return answer(send_authorized_request(state, method, path, std::nullopt));
  });
}

void add_content_commands(CommandTable& table) {
  table.add("catalog", Runs::kTask, [](AppState& state, const Args&) { return answer(catalog(state)); });
  table.add("set_preview_mode", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto enabled = args.flag("enabled");
    TOVIK_TRY(enabled);
    return answer(set_preview_mode(state, *enabled));
  });
  table.add("platform_branding", Runs::kTask,
            [](AppState& state, const Args&) { return answer(platform_branding(state)); });
  add_forward(table, "platform_content", "GET", "/api/v1/launcher/content");
  add_forward(table, "announcements", "GET", "/api/v1/launcher/announcements");
  add_forward(table, "community", "GET", "/api/v1/launcher/community");
  table.add("mark_announcement_read", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto id = args.i64("id");
    TOVIK_TRY(id);
    return answer(mark_announcement_read(state, *id));
  });
  add_forward(table, "my_feedback", "GET", "/api/v1/feedback");
  table.add("submit_feedback", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto payload = args.value("payload");
    TOVIK_TRY(payload);
    return answer(send_authorized_request(state, "POST", "/api/v1/feedback", *payload));
  });
  table.add("points_request", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto path = args.text("path");
    TOVIK_TRY(path);
    auto payload = args.optional_value("payload");
    TOVIK_TRY(payload);
    return answer(points_request(state, *path, *payload));
  });
}

void add_reseller_commands(CommandTable& table) {
  for (const char* name : {"status", "summary", "customers", "commissions", "wallet", "installer", "payout-profile",
                           "withdrawals", "download-address"}) {
    std::string command = "agent_" + std::string(name);
    std::replace(command.begin(), command.end(), '-', '_');
    add_forward(table, command, "GET", "/api/v1/agent/" + std::string(name));
  }
  table.add("agent_update_payout_profile", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto account = args.text("alipayAccount");
    TOVIK_TRY(account);
    auto password = args.text("password");
    TOVIK_TRY(password);
    auto qr = args.optional_text("qrImageBase64");
    TOVIK_TRY(qr);
    const Json body = {{"alipay_account", *account}, {"password", *password}, {"qr_image_base64", qr->has_value() ? Json(**qr) : Json()}};
    return answer(send_authorized_request(state, "PUT", "/api/v1/agent/payout-profile", body));
  });
  table.add("agent_create_withdrawal", Runs::kTask, [](AppState& state, const Args& args) -> Result<Answer> {
    auto points = args.u64("points");
    TOVIK_TRY(points);
    auto password = args.text("password");
    TOVIK_TRY(password);
    return answer(send_authorized_request(state, "POST", "/api/v1/agent/withdrawals",
                                          Json{{"points", *points}, {"password", *password}}));
  });
}

}  // namespace

void add_platform_commands(CommandTable& table) {
  add_account_commands(table);
  add_content_commands(table);
  add_reseller_commands(table);
  table.add("saved_account", Runs::kNow, [](AppState& state, const Args& args) -> Result<Answer> {
    auto email = args.text("email");
    TOVIK_TRY(email);
    return answer(saved_account(state, *email));
  });
}

}  // namespace tovik::desktop
