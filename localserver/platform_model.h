// The platform's accounts and sign-in for one machine: accounts, the one
// signed-in session with its token pair and refresh, and the error
// envelopes the desktop must understand. The local server and the tests'
// fake platform both answer these routes through it.
//
// Not thread-safe: the server that owns it holds its own lock around every
// call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::localserver {

// One request as a route sees it.
struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  std::string authorization;
  std::string query(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

Reply json_reply(int status, const nlohmann::json& body);
// {"code":CODE,"message":MESSAGE}; the message is the code unless given.
Reply error_reply(int status, const std::string& code, const std::string& message = {});
Reply empty_reply(int status);

// A password as the platform keeps it: PBKDF2-HMAC-SHA256 of the password
// under a random salt, never the password itself.
struct PasswordHash {
  std::string salt_hex;
  std::string digest_hex;
  uint32_t rounds = 0;

  static PasswordHash make(const std::string& password, uint32_t rounds);
  bool matches(const std::string& password) const;
};

struct Account {
  std::string email;
  PasswordHash password;
  nlohmann::json user;  // answered as `user`; gains `email`
  // Sign-in from another device needs this code while set.
  std::optional<std::string> replacement_code;
};

class PlatformModel {
 public:
  // `password_rounds`: PBKDF2 rounds of passwords set through the routes.
  explicit PlatformModel(uint32_t password_rounds) : password_rounds_(password_rounds) {}

  // Paths answered without a bearer token.
  static bool is_public(const std::string& path);

  // The answer to the account routes: login, register, refresh, password
  // reset, me, logout, session-opened; other public paths get {"ok":true}.
  // For any other path: the refusal when the request is not signed in with
  // the current token, else none (the caller's routes answer it).
  std::optional<Reply> answer(const Request& request);

  void add_account(Account account);
  Account* find_account(const std::string& email);
  const std::map<std::string, Account>& accounts() const { return accounts_; }
  // Counts every change of an account (registration, new password), so an
  // owner that keeps them on disk knows when to write.
  uint64_t account_revision() const { return account_revision_; }
  uint32_t password_rounds() const { return password_rounds_; }

  // Opens a session as a sign-in would; its reply body.
  nlohmann::json open_session(const Account& account, const std::string& device_id);
  // The signed-in account's e-mail; empty when signed out.
  const std::string& email() const { return email_; }
  const std::string& access_token() const { return access_; }
  const std::string& refresh_token() const { return refresh_; }
  void rotate_access_token() { access_ = next_token("access"); }
  // The platform ends the session: signed-in requests and the refresh get
  // 401 {"code":"SESSION_REVOKED"}.
  void revoke_session() { revoked_ = true; }
  size_t refreshes() const { return refreshes_; }

 private:
  std::string next_token(const char* kind);
  nlohmann::json user_of(const std::string& email);
  Reply login(const nlohmann::json& body);

  uint32_t password_rounds_;
  std::map<std::string, Account> accounts_;
  uint64_t account_revision_ = 0;
  // The one session of the model.
  std::string access_, refresh_, device_id_, email_;
  bool revoked_ = false;
  uint64_t counter_ = 0;
  size_t refreshes_ = 0;
};

// The JSON body of a request, or null when it is none.
nlohmann::json parse_body(const std::string& body);

}  // namespace tovik::localserver
