/*
 * Answers the account routes for a single signed-in session held in memory. answer() parses the
 * body, serves the routes that need no token, then compares the bearer token with the current one
 * before the rest; an empty result means the request passed that check and is left to the caller.
 * Opening a session overwrites the token pair, device and e-mail, so a new sign-in ends the
 * earlier one. Accounts are keyed by e-mail, and passwords are checked against salted PBKDF2
 * digests.
 */
#include "localserver/platform_model.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "base/digest.h"

namespace tovik::localserver {

using nlohmann::json;

namespace {

// The salt is used as the text it is given, so make() and matches() must both pass the hex string
// and not the bytes it stands for.
std::string pbkdf2_hex(const std::string& password, const std::string& salt, uint32_t rounds) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return to_hex(out, sizeof out);
}

// A body that is no object, a missing key and a value that is not a string all read as an empty
// string, so the routes can pass in whatever parse_body returned.
std::string text_of(const json& body, const char* key) {
  auto it = body.is_object() ? body.find(key) : body.end();
  return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string Request::query(const std::string& name) const {
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return {};
  const std::string query = target.substr(mark + 1);
  size_t at = 0;
  // For "a=1&b=2" the pairs start at 0 and 4; the last one sets `at` to 8, past the size of 7, and
  // the loop ends.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    // The "=" is part of the match, so `id` does not find "idx=1". The first match wins, and its
    // value is returned as sent, without percent-decoding.
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

Reply json_reply(int status, const json& body) { return Reply{status, body.dump(), "application/json"}; }

Reply error_reply(int status, const std::string& code, const std::string& message) {
  return json_reply(status, json{{"code", code}, {"message", message.empty() ? code : message}});
}

Reply empty_reply(int status) { return Reply{status, "", ""}; }

json parse_body(const std::string& body) {
  // With exceptions turned off, bad JSON comes back as a discarded value; it becomes null here so
  // that callers need only test types.
  json value = json::parse(body, nullptr, false);
  return value.is_discarded() ? json() : value;
}

PasswordHash PasswordHash::make(const std::string& password, uint32_t rounds) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes");
  PasswordHash hash;
  hash.salt_hex = to_hex(salt, sizeof salt);
  // PBKDF2 needs at least one iteration and matches() refuses a hash with zero rounds, so 0 is
  // raised to 1.
  hash.rounds = rounds == 0 ? 1 : rounds;
  hash.digest_hex = pbkdf2_hex(password, hash.salt_hex, hash.rounds);
  return hash;
}

bool PasswordHash::matches(const std::string& password) const {
  if (rounds == 0 || digest_hex.empty()) return false;
  const std::string digest = pbkdf2_hex(password, salt_hex, rounds);
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the digests differ.
  return digest.size() == digest_hex.size() && CRYPTO_memcmp(digest.data(), digest_hex.data(), digest.size()) == 0;
}

bool PlatformModel::is_public(const std::string& path) {
  return path.starts_with("/api/v1/auth/login") || path.starts_with("/api/v1/auth/register") ||
         path.starts_with("/api/v1/auth/email-code") || path.starts_with("/api/v1/auth/password-reset") ||
         path == "/api/v1/auth/refresh" || path == "/api/v1/launcher/branding" || path.starts_with("/downloads/");
}

std::string PlatformModel::next_token(const char* kind) {
  // Unguessable, and numbered so that a test can tell them apart.
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  // One counter serves all kinds of token: the first sign-in on a fresh model gives access-1 and
  // refresh-2, each followed by its random part.
  return std::string(kind) + "-" + std::to_string(++counter_) + "-" + to_hex(random, sizeof random);
}

json PlatformModel::user_of(const std::string& email) {
  auto it = accounts_.find(email);
  // Works on a copy, so the stored account stays as it was. A user value that is no object is
  // replaced, since setting a key on a string or an array would throw.
  json user = it != accounts_.end() && it->second.user.is_object() ? it->second.user : json::object();
  user["email"] = email;
  return user;
}

json PlatformModel::open_session(const Account& account, const std::string& device_id) {
  access_ = next_token("access");
  refresh_ = next_token("refresh");
  device_id_ = device_id;
  email_ = account.email;
  // Lifts an earlier revocation; otherwise the tokens just made would still be refused.
  revoked_ = false;
  json user = account.user.is_object() ? account.user : json::object();
  user["email"] = account.email;
  return json{{"access_token", access_}, {"refresh_token", refresh_}, {"expires_in", 3600}, {"user", user}};
}

void PlatformModel::add_account(Account account) {
  ++account_revision_;
  // std::move is only a cast here, so the key is read before the assignment empties the account.
  // An entry already under this e-mail is replaced.
  accounts_[account.email] = std::move(account);
}

Account* PlatformModel::find_account(const std::string& email) {
  auto it = accounts_.find(email);
  return it == accounts_.end() ? nullptr : &it->second;
}

Reply PlatformModel::login(const json& body) {
  Account* account = find_account(text_of(body, "email"));
  if (!account || !account->password.matches(text_of(body, "password"))) {
    return error_reply(401, "INVALID_CREDENTIALS");
  }
  if (account->replacement_code) {
    // A missing code reads as null and fails the string test, so it gets the same 409 as a wrong
    // one.
    const json& code = body.contains("replacement_code") ? body["replacement_code"] : json();
    if (!code.is_string() || code.get<std::string>() != *account->replacement_code) {
      return error_reply(409, "DEVICE_REPLACEMENT_REQUIRED");
    }
    account->replacement_code.reset();
  }
  return json_reply(200, open_session(*account, text_of(body, "device_id")));
}

std::optional<Reply> PlatformModel::answer(const Request& req) {
  const std::string& path = req.path;
  const json body = parse_body(req.body);
  if (req.method == "POST" && path == "/api/v1/auth/login") return login(body);
  if (req.method == "POST" && path == "/api/v1/auth/register") {
    const std::string email = text_of(body, "email");
    if (email.empty() || text_of(body, "password").empty()) return error_reply(400, "INVALID_REQUEST");
    if (accounts_.count(email)) return error_reply(409, "EMAIL_TAKEN", "该邮箱已注册");
    add_account(Account{email, PasswordHash::make(text_of(body, "password"), password_rounds_),
                        json{{"is_admin", false}}, std::nullopt});
    return json_reply(200, open_session(accounts_[email], text_of(body, "device_id")));
  }
  if (req.method == "POST" && path == "/api/v1/auth/refresh") {
    // Counted before the checks, so refused attempts are included.
    ++refreshes_;
    if (revoked_) return error_reply(401, "SESSION_REVOKED");
    // refresh_ is empty after a logout, and a body without a refresh_token also reads as empty;
    // without the first test the two would match.
    if (refresh_.empty() || text_of(body, "refresh_token") != refresh_ || text_of(body, "device_id") != device_id_) {
      return error_reply(401, "INVALID_REFRESH_TOKEN");
    }
    // Both tokens change together, so a refresh token works once and the old access token stops
    // working too.
    access_ = next_token("access");
    refresh_ = next_token("refresh");
    return json_reply(
        200,
        json{{"access_token", access_}, {"refresh_token", refresh_}, {"expires_in", 3600}, {"user", user_of(email_)}});
  }
  if (req.method == "POST" && path == "/api/v1/auth/password-reset/verify") {
    return json_reply(200, json{{"reset_token", next_token("reset")}});
  }
  // Catches public paths with no answer above, whatever the method. A caller with its own answer
  // for one, such as a download, must route it before calling answer().
  if (is_public(path)) return json_reply(200, json{{"ok", true}});

  if (revoked_) return error_reply(401, "SESSION_REVOKED");
  // access_ is empty before the first sign-in and after a logout; without this test a bare "Bearer
  // " header would match then.
  if (access_.empty() || req.authorization != "Bearer " + access_) return error_reply(401, "INVALID_TOKEN");
  if (req.method == "GET" && path == "/api/v1/auth/me") {
    return json_reply(200, json{{"user", user_of(email_)}, {"diagnostics_policy_version", 0}});
  }
  if (req.method == "POST" && path == "/api/v1/auth/logout") {
    access_.clear();
    refresh_.clear();
    return empty_reply(204);
  }
  if (req.method == "POST" && path == "/api/v1/auth/session-opened") return empty_reply(204);
  return std::nullopt;
}

}  // namespace tovik::localserver
