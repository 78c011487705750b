/*
 * Fills the command table. Each entry ties a name to a lambda that gets the app state, and the
 * decoded argument record where there is one, calls a service function and wraps its result for
 * the caller. Signed-in GET requests without arguments share add_forward, and
 * add_platform_commands registers the groups one after another. All entries run as Runs::kTask
 * except saved_account, which only looks into locally stored data.
 */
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

// Loads the preferences and the remembered accounts on each call instead of keeping them. An
// e-mail without a match is the error kNoSavedAccount, not a null answer.
Result<Json> saved_account(AppState& state, std::string_view email) {
  const Preferences preferences = load_preferences(state.config_dir);
  const RememberedCredentials store = load_remembered_credentials(state.credentials_path, preferences);
  auto found = find_saved_account(store.accounts, email);
  if (!found) return Error(std::string(kNoSavedAccount));
  return Json{{"email", found->email}, {"password", found->password}};
}

namespace {

void add_account_commands(CommandTable& table) {
  // The one entry that does not go through answer: bootstrap gives text, which is handed on as a
  // record's text rather than as a Json value. The lambda spells out its return type because the
  // error return and the Answer would not deduce to the same one.
  table.add("bootstrap", Runs::kTask, [](AppState& state) -> Result<Answer> {
    auto text = bootstrap(state);
    TOVIK_TRY(text);
    return Answer::record_text(std::move(*text));
  });
  table.add("validate_session", Runs::kTask, [](AppState& state) { return answer(validate_session(state)); });
  table.add("logout", Runs::kTask, [](AppState& state) { return answer(logout(state)); });
  table.add<EmailCodeArgs>("send_email_code", Runs::kTask, [](AppState& state, const EmailCodeArgs& args) {
    return answer(send_email_code(state, args.email, args.purpose));
  });
  table.add<LoginArgs>("login", Runs::kTask,
                       [](AppState& state, const LoginArgs& args) { return answer(login(state, args)); });
  table.add<RegisterArgs>("register", Runs::kTask, [](AppState& state, const RegisterArgs& args) {
    return answer(register_account(state, args));
  });
  table.add<ResetPasswordArgs>("reset_password", Runs::kTask, [](AppState& state, const ResetPasswordArgs& args) {
    return answer(reset_password(state, args.email, args.code, args.new_password));
  });
  table.add<VerifyPasswordResetArgs>("verify_password_reset", Runs::kTask,
                                     [](AppState& state, const VerifyPasswordResetArgs& args) {
                                       return answer(verify_password_reset(state, args.email, args.code));
                                     });
  table.add<ConfirmPasswordResetArgs>(
      "confirm_password_reset", Runs::kTask, [](AppState& state, const ConfirmPasswordResetArgs& args) {
        // The first three arguments are all strings, so a swapped pair would still compile; keep
        // them in the order of confirm_password_reset's parameters.
        return answer(
            confirm_password_reset(state, args.reset_token, args.email, args.new_password, args.remember_credentials));
      });
}

// A command that forwards one signed-in request without arguments and
// answers the platform's reply.
void add_forward(CommandTable& table, const std::string& name, std::string method, std::string path) {
  // The lambda is called long after this function has returned, so it owns its method and path;
  // captured by reference they would dangle.
  table.add(name, Runs::kTask, [method = std::move(method), path = std::move(path)](AppState& state) {
    return answer(send_authorized_request(state, method, path, std::nullopt));
  });
}

void add_content_commands(CommandTable& table) {
  table.add("catalog", Runs::kTask, [](AppState& state) { return answer(catalog(state)); });
  table.add<PreviewModeArgs>("set_preview_mode", Runs::kTask, [](AppState& state, const PreviewModeArgs& args) {
    return answer(set_preview_mode(state, args.enabled));
  });
  // Not a plain forward: branding is a public request that works without a session, and it may
  // also set the window's icon.
  table.add("platform_branding", Runs::kTask, [](AppState& state) { return answer(platform_branding(state)); });
  add_forward(table, "platform_content", "GET", "/api/v1/launcher/content");
  add_forward(table, "announcements", "GET", "/api/v1/launcher/announcements");
  add_forward(table, "community", "GET", "/api/v1/launcher/community");
  table.add<AnnouncementArgs>("mark_announcement_read", Runs::kTask, [](AppState& state, const AnnouncementArgs& args) {
    return answer(mark_announcement_read(state, args.id));
  });
  add_forward(table, "my_feedback", "GET", "/api/v1/feedback");
  // The payload becomes the request body as given; its content is left for the platform to judge.
  table.add<FeedbackArgs>("submit_feedback", Runs::kTask, [](AppState& state, const FeedbackArgs& args) {
    return answer(send_authorized_request(state, "POST", "/api/v1/feedback", args.payload));
  });
  // The path comes from the caller. points_request refuses one that does not start with
  // /api/v1/points/, or that holds "..", a backslash or a control byte, before anything is sent;
  // then it uses GET without a payload and POST with one.
  table.add<PointsRequestArgs>("points_request", Runs::kTask, [](AppState& state, const PointsRequestArgs& args) {
    return answer(points_request(state, args.path, args.payload));
  });
}

void add_reseller_commands(CommandTable& table) {
  for (const char* name : {"status", "summary", "customers", "commissions", "wallet", "installer", "payout-profile",
                           "withdrawals", "download-address"}) {
    std::string command = "agent_" + std::string(name);
    // Only the command's name changes; the path below is built from the unchanged `name`. So
    // "payout-profile" becomes the command agent_payout_profile with the path
    // /api/v1/agent/payout-profile.
    std::replace(command.begin(), command.end(), '-', '_');
    add_forward(table, command, "GET", "/api/v1/agent/" + std::string(name));
  }
  table.add<PayoutProfileArgs>(
      "agent_update_payout_profile", Runs::kTask, [](AppState& state, const PayoutProfileArgs& args) {
        // Translates the camelCase arguments into the platform's keys. A missing image is sent as
        // null, so qr_image_base64 is in the body either way.
        const Json body = {{"alipay_account", args.alipay_account},
                           {"password", args.password},
                           {"qr_image_base64", args.qr_image_base64 ? Json(*args.qr_image_base64) : Json()}};
        // The same address that agent_payout_profile reads with GET, here written with PUT.
        return answer(send_authorized_request(state, "PUT", "/api/v1/agent/payout-profile", body));
      });
  table.add<WithdrawalArgs>("agent_create_withdrawal", Runs::kTask, [](AppState& state, const WithdrawalArgs& args) {
    // Nothing is compared with the wallet here; a refusal by the platform comes back as the
    // command's error.
    return answer(send_authorized_request(state, "POST", "/api/v1/agent/withdrawals",
                                          Json{{"points", args.points}, {"password", args.password}}));
  });
}

}  // namespace

// The group helpers above are local to this source file, so a new group takes effect only once it
// is called from here.
void add_platform_commands(CommandTable& table) {
  add_account_commands(table);
  add_content_commands(table);
  add_reseller_commands(table);
  table.add<SavedAccountArgs>("saved_account", Runs::kNow, [](AppState& state, const SavedAccountArgs& args) {
    return answer(saved_account(state, args.email));
  });
}

}  // namespace tovik::desktop
