// The account commands that need no signed-in state: e-mail codes, sign-in
// (also on a replacement device), registration and the password reset.
// Every value is sent exactly as received.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

// The commands' argument records: camelCase keys, in the order they are
// checked.

struct EmailCodeArgs {
  std::string email;
  std::string purpose;
};
constexpr auto json_record(std::type_identity<EmailCodeArgs>) {
  using namespace json;
  // A member is read only through its field entry, so a new argument needs one here as well as in
  // the struct.
  return record<EmailCodeArgs>("EmailCodeArgs", field("email", &EmailCodeArgs::email),
                               field("purpose", &EmailCodeArgs::purpose));
}

// These keys belong to the command's caller, not to the platform: replacementCode comes in, and
// login writes replacement_code into a body of its own. Renaming a key here leaves the request as
// it is.
struct LoginArgs {
  std::string email;
  std::string password;
  // Without a value the request carries a null replacement_code rather than leaving the key out.
  std::optional<std::string> replacement_code;
  // This flag and auto_login are not part of the request; they go to complete_sign_in once the
  // platform has accepted.
  bool remember_credentials = false;
  bool auto_login = false;
};
constexpr auto json_record(std::type_identity<LoginArgs>) {
  using namespace json;
  using L = LoginArgs;
  return record<L>("LoginArgs", field("email", &L::email), field("password", &L::password),
                   field("replacementCode", &L::replacement_code),
                   field("rememberCredentials", &L::remember_credentials), field("autoLogin", &L::auto_login));
}

struct RegisterArgs {
  std::string email;
  std::string password;
  std::string code;
  bool remember_credentials = false;
  bool auto_login = false;
  // Sent as null when absent. It is separate from the referral claim, which sign_in reads from a
  // file and adds itself.
  std::optional<std::string> invitation_code;
};
constexpr auto json_record(std::type_identity<RegisterArgs>) {
  using namespace json;
  using R = RegisterArgs;
  return record<R>("RegisterArgs", field("email", &R::email), field("password", &R::password), field("code", &R::code),
                   field("rememberCredentials", &R::remember_credentials), field("autoLogin", &R::auto_login),
                   field("invitationCode", &R::invitation_code));
}

// Changes the password with the code itself, in one request, where ConfirmPasswordResetArgs
// carries a reset token.
struct ResetPasswordArgs {
  std::string email;
  std::string code;
  std::string new_password;
};
constexpr auto json_record(std::type_identity<ResetPasswordArgs>) {
  using namespace json;
  using R = ResetPasswordArgs;
  return record<R>("ResetPasswordArgs", field("email", &R::email), field("code", &R::code),
                   field("newPassword", &R::new_password));
}

// Holds no new password: this step only submits the code, and verify_password_reset adds the
// device id.
struct VerifyPasswordResetArgs {
  std::string email;
  std::string code;
};
constexpr auto json_record(std::type_identity<VerifyPasswordResetArgs>) {
  using namespace json;
  using V = VerifyPasswordResetArgs;
  return record<V>("VerifyPasswordResetArgs", field("email", &V::email), field("code", &V::code));
}

struct ConfirmPasswordResetArgs {
  std::string reset_token;
  std::string email;
  std::string new_password;
  // Used twice: for the update of the remembered accounts and as the new value of the stored
  // preference.
  bool remember_credentials = false;
};
constexpr auto json_record(std::type_identity<ConfirmPasswordResetArgs>) {
  using namespace json;
  using C = ConfirmPasswordResetArgs;
  return record<C>("ConfirmPasswordResetArgs", field("resetToken", &C::reset_token), field("email", &C::email),
                   field("newPassword", &C::new_password), field("rememberCredentials", &C::remember_credentials));
}

Result<Json> send_email_code(AppState& state, const std::string& email, const std::string& purpose);
// Both answer the platform's `user`.
Result<Json> login(AppState& state, const LoginArgs& args);
// A successful registration also signs the account in, through the same completion as login.
Result<Json> register_account(AppState& state, const RegisterArgs& args);
// Answers null on success and leaves the remembered accounts and preferences alone, unlike
// confirm_password_reset.
Result<Json> reset_password(AppState& state, const std::string& email, const std::string& code,
                            const std::string& new_password);
// Answers the platform's reply as it came.
Result<Json> verify_password_reset(AppState& state, const std::string& email, const std::string& code);
// Runs in a fixed order: the platform, the remembered accounts, the preferences. The first failure
// returns at once, and the steps before it stay done.
Result<Json> confirm_password_reset(AppState& state, const std::string& reset_token, const std::string& email,
                                    const std::string& new_password, bool remember_credentials);

}  // namespace tovik::desktop
