// The account commands that need no signed-in state: e-mail codes, sign-in
// (also on a replacement device), registration and the password reset.
// Every value is sent exactly as received.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

struct LoginArgs {
  std::string email;
  std::string password;
  std::optional<std::string> replacement_code;
  bool remember_credentials = false;
  bool auto_login = false;
};

struct RegisterArgs {
  std::string email;
  std::string password;
  std::string code;
  bool remember_credentials = false;
  bool auto_login = false;
  std::optional<std::string> invitation_code;
};

Result<Json> send_email_code(AppState& state, const std::string& email, const std::string& purpose);
// Both answer the platform's `user`.
Result<Json> login(AppState& state, const LoginArgs& args);
Result<Json> register_account(AppState& state, const RegisterArgs& args);
Result<Json> reset_password(AppState& state, const std::string& email, const std::string& code,
                            const std::string& new_password);
Result<Json> verify_password_reset(AppState& state, const std::string& email, const std::string& code);
Result<Json> confirm_password_reset(AppState& state, const std::string& reset_token, const std::string& email,
                                    const std::string& new_password, bool remember_credentials);

}  // namespace tovik::desktop
