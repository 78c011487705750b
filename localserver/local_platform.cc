/*
 * Answers the launcher's HTTP requests on one machine from a data folder. A request is tried first
 * as a file download, then against a few routes answered here, then by the account model, and last
 * against the signed-in routes. Accounts live in the model and are saved when its revision has
 * moved; wallet, feedback, approvals and read marks live in one JSON state that is written whole
 * after each change; e-mail codes and reset tokens stay in memory. One mutex, taken at the entry
 * point, guards all of it.
 */
#include "localserver/local_platform.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <ctime>
#include <system_error>

#include "base/json/writer.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"

namespace tovik::localserver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A body that is not an object, a missing member and a member of another type all read as empty
// text, so callers need one emptiness check and cannot tell these cases apart.
std::string text_of(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string six_digits() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    throw std::runtime_error("no random bytes");
  std::string code = std::to_string(value % 1000000);
  // Puts back the leading zeros: a value of 4000042 leaves 42 after the remainder and becomes
  // "000042".
  return std::string(6 - code.size(), '0') + code;
}

// UTC to the second, in the same form as the fixed sample times, so the two sort together as text.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The ids are what the state file remembers as read. Giving an id to another announcement would
// show that one as already read.
json sample_announcements() {
  return json::array({
      {{"id", 1},
       {"title", "欢迎使用本地平台"},
       {"content", "这是在本机运行的平台替身：目录里的示例工具都在这台电脑上打包和签名。"},
       {"published_at", "2026-12-01T08:00:00Z"}},
      {{"id", 2},
       {"title", "示例工具已就绪"},
       {"content", "打开“示例问候”试试工具的启动、心跳和激活；“示例组件查看器”需要一个共享组件。"},
       {"published_at", "2026-12-02T08:00:00Z"}},
  });
}

// The name is joined to the downloads folder, so each part is checked: "demo/tool.zip" passes,
// while "/etc/x", "a/../b" and the empty name are refused.
bool is_download_name(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  for (const auto& part : fs::path(name)) {
    if (part == ".." || part == "." || part == "/") return false;
  }
  return true;
}

}  // namespace

LocalPlatform::LocalPlatform(ServerFiles files, ConsoleLine console)
    : files_(std::move(files)), console_(std::move(console)) {}

// Accounts and catalogue must both be readable, or nothing is opened. The state file may be
// missing, as on a first start, and then counts as an empty object; another read failure is
// returned, so an existing state is not silently replaced by an empty one.
Result<std::unique_ptr<LocalPlatform>> LocalPlatform::open(ServerFiles files, ConsoleLine console) {
  std::unique_ptr<LocalPlatform> platform(new LocalPlatform(std::move(files), std::move(console)));
  // The paths are read through the platform's own member, because `files` was moved from in the
  // line above.
  auto accounts = read_accounts(platform->files_.accounts());
  TOVIK_TRY(accounts);
  for (Account& account : *accounts) platform->model_.add_account(std::move(account));
  // Taken after the accounts are loaded, so that loading them does not count as a change to be
  // saved.
  platform->saved_revision_ = platform->model_.account_revision();
  auto releases = storage::read_utf8_file(platform->files_.releases());
  if (!releases) return std::move(releases).error().context("read the catalogue");
  // Parsing without exceptions gives a discarded value on bad syntax. The object check below
  // catches that as well as valid JSON of another type, such as a list.
  platform->releases_ = json::parse(*releases, nullptr, false);
  if (!platform->releases_.is_object()) return Error("read " + platform->files_.releases().string() + ": not JSON");
  auto state = storage::read_utf8_file(platform->files_.state());
  if (state) {
    platform->state_ = json::parse(*state, nullptr, false);
    if (!platform->state_.is_object()) return Error("read " + platform->files_.state().string() + ": not JSON");
  } else if (!state.error().has_code(std::errc::no_such_file_or_directory)) {
    return std::move(state).error();
  } else {
    platform->state_ = json::object();
  }
  return platform;
}

Status LocalPlatform::save_accounts() {
  TOVIK_TRY(write_accounts(files_.accounts(), model_.accounts()));
  // Recorded only after the write succeeded. After a failed write the revisions still differ, so
  // the next request that reaches the routes tries again.
  saved_revision_ = model_.account_revision();
  return {};
}

// A failed write is reported on the console and the reply goes out as usual. The change stays in
// memory, and the next successful save includes it, since the whole state is written each time.
void LocalPlatform::save_state() {
  Status saved = storage::write_file_atomic(files_.state(), tovik::json::pretty(state_) + "\n");
  if (!saved) console_("could not save " + files_.state().string() + ": " + saved.error().one_line());
}

// False when the model's current address has no account. Callers may therefore rely on the account
// existing once this has returned true.
bool LocalPlatform::password_matches(const json& body, const char* member) {
  const Account* account = model_.find_account(model_.email());
  return account && account->password.matches(text_of(body, member));
}

// Each tool is sent without its `channels`, and the chosen channel's first two releases take their
// place. A list of 1.4, 1.3 and 1.2 gives 1.4 as `release` and 1.3 as `fallback_release`; 1.2 is
// not sent. A tool whose channel is empty is still listed, with neither member.
Reply LocalPlatform::catalog(const std::string& channel) const {
  json tools = json::array();
  for (const json& tool : releases_.value("tools", json::array())) {
    json out = tool;
    out.erase("channels");
    // Any channel other than "preview", the empty one included, is read as "stable".
    const json releases =
        tool.value("channels", json::object()).value(channel == "preview" ? "preview" : "stable", json::array());
    if (!releases.empty()) out["release"] = releases[0];
    if (releases.size() > 1) out["fallback_release"] = releases[1];
    tools.push_back(out);
  }
  return json_reply(200, json{{"categories", releases_.value("categories", json::array())},
                              {"featured_module_ids", releases_.value("featured_module_ids", json::array())},
                              {"tools", tools}});
}

Reply LocalPlatform::desktop_update() const {
  // No update unless the data folder offers one.
  auto text = storage::read_utf8_file(files_.desktop_update());
  // A read failure of any kind counts as no update. The file is read on each request and sent
  // unparsed, so an edit takes effect without a restart and mistakes in it reach the client.
  if (!text) return empty_reply(204);
  return Reply{200, *text, "application/json"};
}

Reply LocalPlatform::diagnostics(const std::string& kind, const Request& request, const json& body) {
  if (!body.is_object() || !body.contains("events") || !body.at("events").is_array()) {
    return error_reply(400, "INVALID_DIAGNOSTICS");
  }
  const std::string line = tovik::json::canonical(json{{"received_at", now_text()}, {"body", body}});
  auto out = platform::OutputFile::open(files_.diagnostics() / (kind + ".jsonl"), platform::OutputFile::Mode::kAppend);
  // Storing is best effort: if the file cannot be opened or written, the events still go to the
  // console and the reply still counts them as accepted.
  if (out) (void)out->write(line + "\n");
  std::string from = kind == "runtime" ? "process " + std::to_string(body.value("process_id", 0u))
                                       : "desktop " + text_of(body, "version");
  for (const json& event : body.at("events")) {
    console_("diagnostics (" + kind + ", " + from + "): " + tovik::json::canonical(event));
  }
  (void)request;
  return json_reply(200, json{{"accepted", body.at("events").size()}});
}

// The password is checked before the amount, so a wrong one reveals nothing about the balance. The
// points are taken off at once, although the new entry is only "pending".
Reply LocalPlatform::withdrawal(const json& body) {
  if (!password_matches(body, "password")) return error_reply(403, "INVALID_PASSWORD", "密码错误");
  const json points_value = body.value("points", json());
  // Parsed JSON holds whole numbers from 0 up as unsigned, so -5, 1.5 and "100" are all refused
  // here.
  if (!points_value.is_number_unsigned() || points_value.get<uint64_t>() == 0) {
    return error_reply(400, "INVALID_POINTS", "提现积分无效");
  }
  const uint64_t points = points_value;
  const uint64_t balance = state_.value("wallet_points", uint64_t{12800});
  // Must come before the subtraction, which is unsigned and would wrap. From the starting 12800, a
  // withdrawal of 800 leaves 12000.
  if (points > balance) return error_reply(400, "INSUFFICIENT_POINTS", "可提现积分不足");
  state_["wallet_points"] = balance - points;
  // Entries are only ever appended, so the length plus one gives the ids 1, 2, 3 without a
  // counter.
  json item = {{"id", state_.value("withdrawals", json::array()).size() + 1},
               {"points", points},
               {"status", "pending"},
               {"created_at", now_text()},
               {"note", ""}};
  // On the first withdrawal the member does not exist yet: operator[] creates it as null, and
  // push_back turns null into a list. Feedback and approvals rely on the same behaviour.
  state_["withdrawals"].push_back(item);
  save_state();
  return json_reply(200, item);
}

Reply LocalPlatform::payout_profile(const json& body) {
  if (!password_matches(body, "password")) return error_reply(403, "INVALID_PASSWORD", "密码错误");
  // Replaces the whole profile, so a request without `alipay_account` empties it. Of the image,
  // only whether a text was sent is kept.
  state_["payout_profile"] = {{"alipay_account", text_of(body, "alipay_account")},
                              {"has_qr_image", body.value("qr_image_base64", json()).is_string()}};
  save_state();
  return json_reply(200, state_["payout_profile"]);
}

// Handles the steps that need an e-mail code or a reset token. No value means the request is left
// to the model, either because the path is not handled here or because a registration's code has
// been accepted.
std::optional<Reply> LocalPlatform::account_route(const Request& req, const json& body) {
  const std::string email = text_of(body, "email");
  if (req.path == "/api/v1/auth/email-code") {
    const std::string code = six_digits();
    // One code per address: asking again replaces the earlier one.
    codes_[email] = code;
    console_("e-mail code for " + email + " (" + text_of(body, "purpose") + "): " + code);
    return json_reply(200, json{{"ok", true}});
  }
  auto code_matches = [&] {
    auto it = codes_.find(email);
    return it != codes_.end() && it->second == text_of(body, "code");
  };
  if (req.path == "/api/v1/auth/register") {
    if (!code_matches()) return error_reply(400, "INVALID_EMAIL_CODE", "验证码错误");
    // The code is spent before the model sees the registration, so if the model refuses it, a new
    // code is needed.
    codes_.erase(email);
    return std::nullopt;  // the model registers
  }
  if (req.path == "/api/v1/auth/password-reset/verify") {
    if (!code_matches() || !model_.find_account(email)) return error_reply(400, "INVALID_EMAIL_CODE", "验证码错误");
    codes_.erase(email);
    const std::string token = "reset-" + six_digits() + six_digits();
    // Tokens share the map with the codes, kept apart by the "reset:" prefix. Here the key is the
    // token and the value the address, the reverse of a code's role.
    codes_["reset:" + token] = email;
    return json_reply(200, json{{"reset_token", token}});
  }
  // Two ways lead to a new password: an e-mail code directly, or the token from the verify step.
  // Both only settle the address, and the change itself is made once below.
  std::string target;
  if (req.path == "/api/v1/auth/password-reset") {
    if (!code_matches()) return error_reply(400, "INVALID_EMAIL_CODE", "验证码错误");
    codes_.erase(email);
    target = email;
  } else if (req.path == "/api/v1/auth/password-reset/confirm") {
    auto it = codes_.find("reset:" + text_of(body, "reset_token"));
    if (it == codes_.end()) return error_reply(400, "INVALID_RESET_TOKEN");
    // The address is copied out before the entry is erased, which would invalidate the iterator.
    target = it->second;
    codes_.erase(it);
  } else {
    return std::nullopt;
  }
  Account* account = model_.find_account(target);
  // The code or token is already spent at this point, so an empty new password costs the user
  // another one.
  if (!account || text_of(body, "new_password").empty()) return error_reply(400, "INVALID_REQUEST");
  Account changed = *account;
  changed.password = PasswordHash::make(text_of(body, "new_password"), model_.password_rounds());
  model_.add_account(std::move(changed));
  return json_reply(200, json{{"ok", true}});
}

// Reached only when neither the routes in `answer` nor the model gave a reply. The first match
// returns, and a known path with another method falls through to the 404 at the end.
Reply LocalPlatform::signed_in_route(const Request& req, const json& body) {
  const std::string& p = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (get && p == "/api/v1/catalog") return catalog(req.query("channel"));
  if (get && p == "/api/v1/launcher/content") {
    return json_reply(
        200,
        json{{"disclaimer", "本地平台只为在一台电脑上试用启动器。"},
             {"pages",
              json::array({{{"key", "about"},
                            {"title", "关于本地平台"},
                            {"body", "本地平台在 127.0.0.1 上回答启动器的请求，数据保存在它启动时给定的文件夹里。"}},
                           {{"key", "help"},
                            {"title", "使用帮助"},
                            {"body", "登录后在工具目录里点“打开工具”：启动器下载、校验、安装并启动示例工具。"}}})}});
  }
  if (get && p == "/api/v1/launcher/announcements") {
    json items = sample_announcements();
    const json read = state_.value("read_announcements", json::array());
    // The read mark is added to a fresh copy of the samples on each request; only the ids are
    // stored.
    for (json& item : items) item["read"] = std::find(read.begin(), read.end(), item["id"]) != read.end();
    return json_reply(200, json{{"items", items}});
  }
  if (post && p.starts_with("/api/v1/launcher/announcements/") && p.ends_with("/read")) {
    // 31 is the length of the prefix and 5 that of "/read", so ".../announcements/2/read" gives
    // "2". For ".../announcements/read" the two overlap and the length wraps round; substr then
    // takes the rest, "read", which matches no id and ends in the 404.
    const std::string id = p.substr(31, p.size() - 31 - 5);
    for (const json& item : sample_announcements()) {
      if (std::to_string(item["id"].get<int>()) != id) continue;
      json& read = state_["read_announcements"];
      // Marking an announcement twice keeps a single entry and still answers ok.
      if (std::find(read.begin(), read.end(), item["id"]) == read.end()) read.push_back(item["id"]);
      save_state();
      return json_reply(200, json{{"ok", true}});
    }
    return error_reply(404, "ANNOUNCEMENT_NOT_FOUND");
  }
  if (get && p == "/api/v1/launcher/community") {
    return json_reply(200, json{{"items", json::array({{{"title", "用户交流群"},
                                                        {"description", "和其他用户交流使用心得（示例链接）"},
                                                        {"url", "https://community.tovik-pellacor.example/"}}})}});
  }
  if (p == "/api/v1/feedback" && post) {
    if (!body.is_object() || text_of(body, "content").empty())
      return error_reply(400, "INVALID_FEEDBACK", "请填写反馈内容");
    // Feedback from every account shares one list. The stored address is what the GET route below
    // filters on, so it must stay in the item.
    json item = {{"id", state_.value("feedback", json::array()).size() + 1},
                 {"category", text_of(body, "category")},
                 {"content", text_of(body, "content")},
                 {"status", "open"},
                 {"reply", ""},
                 {"created_at", now_text()},
                 {"email", model_.email()}};
    state_["feedback"].push_back(item);
    save_state();
    console_("feedback from " + model_.email() + ": " + text_of(body, "content"));
    return json_reply(200, item);
  }
  if (p == "/api/v1/feedback" && get) {
    json items = json::array();
    for (const json& item : state_.value("feedback", json::array())) {
      if (item.value("email", "") == model_.email()) items.push_back(item);
    }
    return json_reply(200, json{{"items", items}});
  }
  // The balance is the sum of the fixed records below, 300 and 20; change them together.
  if (get && p == "/api/v1/points/summary") return json_reply(200, json{{"balance", 320}});
  if (get && p == "/api/v1/points/records") {
    return json_reply(
        200, json{{"items",
                   json::array({{{"amount", 300}, {"reason", "注册奖励"}, {"created_at", "2026-12-01T08:00:00Z"}},
                                {{"amount", 20}, {"reason", "每日登录"}, {"created_at", "2026-12-02T08:00:00Z"}}})}});
  }
  if (get && p == "/api/v1/points/invitation-code") return json_reply(200, json{{"code", "LOCAL-2026"}});
  if (post && p == "/api/v1/points/password") {
    if (!password_matches(body, "old_password")) return error_reply(403, "INVALID_PASSWORD", "原密码错误");
    if (text_of(body, "new_password").empty()) return error_reply(400, "INVALID_PASSWORD", "新密码不能为空");
    // The dereference relies on `password_matches` above having found this same account.
    Account changed = *model_.find_account(model_.email());
    changed.password = PasswordHash::make(text_of(body, "new_password"), model_.password_rounds());
    model_.add_account(std::move(changed));
    return json_reply(200, json{{"ok", true}});
  }
  if (get && p == "/api/v1/agent/status") return json_reply(200, json{{"is_agent", true}});
  if (get && p == "/api/v1/agent/summary") {
    // These totals go with the fixed lists below: two customers, and one commission of 1600
    // points.
    return json_reply(200, json{{"customer_count", 2},
                                {"commission_points", 1600},
                                {"month_commission_points", 400},
                                {"withdrawn_points", 0}});
  }
  if (get && p == "/api/v1/agent/customers") {
    return json_reply(
        200, json{{"items",
                   json::array(
                       {{{"email", "customer1@tovik-pellacor.example"}, {"registered_at", "2026-11-20T08:00:00Z"}},
                        {{"email", "customer2@tovik-pellacor.example"}, {"registered_at", "2026-11-28T08:00:00Z"}}})}});
  }
  if (get && p == "/api/v1/agent/commissions") {
    return json_reply(200, json{{"items", json::array({{{"customer_email", "customer1@tovik-pellacor.example"},
                                                        {"points", 1600},
                                                        {"status", "settled"},
                                                        {"created_at", "2026-11-21T08:00:00Z"}}})}});
  }
  if (get && p == "/api/v1/agent/wallet") {
    // The default must equal the one in `withdrawal`, or the balance shown before the first
    // withdrawal would differ from the one it is checked against.
    return json_reply(200,
                      json{{"balance_points", state_.value("wallet_points", uint64_t{12800})}, {"frozen_points", 0}});
  }
  if (get && p == "/api/v1/agent/installer") {
    return json_reply(200, json{{"url", "https://download.tovik-pellacor.example/installer/TovikPellacorSetup.exe"},
                                {"file_name", "TovikPellacorSetup.exe"},
                                {"version", "1.3.54"}});
  }
  if (get && p == "/api/v1/agent/download-address") {
    return json_reply(200, json{{"url", "https://download.tovik-pellacor.example/?ref=LOCAL-2026"}});
  }
  if (get && p == "/api/v1/agent/payout-profile") {
    // The default has the same two members that `payout_profile` stores, so a client reads one
    // shape before and after the first save.
    return json_reply(200, state_.value("payout_profile", json{{"alipay_account", ""}, {"has_qr_image", false}}));
  }
  if (req.method == "PUT" && p == "/api/v1/agent/payout-profile") return payout_profile(body);
  if (get && p == "/api/v1/agent/withdrawals")
    return json_reply(200, json{{"items", state_.value("withdrawals", json::array())}});
  if (post && p == "/api/v1/agent/withdrawals") return withdrawal(body);
  if (post && p == "/api/v1/agent/referral/claim") return json_reply(200, json{{"ok", true}});
  if (post && p == "/api/v1/launcher/development/approvals") {
    const Account* account = model_.find_account(model_.email());
    // An account without the `is_admin` member counts as no administrator.
    if (!account || !account->user.value("is_admin", false))
      return error_reply(403, "ADMIN_REQUIRED", "需要管理员账号");
    for (const char* member : {"device_id", "module_id", "package_sha256", "version"}) {
      if (text_of(body, member).empty()) return error_reply(400, "INVALID_APPROVAL", std::string("缺少 ") + member);
    }
    // The whole body is kept, members beyond the four required ones included. `approved_at` is set
    // afterwards, so the server's time replaces one sent by the client.
    json item = body;
    item["approved_at"] = now_text();
    state_["approvals"].push_back(item);
    save_state();
    console_("approval of " + text_of(body, "module_id") + " " + text_of(body, "version") + ": " +
             text_of(body, "package_sha256"));
    return json_reply(200, json{{"ok", true}});
  }
  if (get && p == "/api/v1/diagnostics/desktop-policy") {
    return json_reply(200, json{{"policy",
                                 {{"enabled", true},
                                  {"device_sampled", true},
                                  {"sample_rate_bps", 10000},
                                  {"upload_interval_minutes", 1},
                                  {"local_retention_hours", 72},
                                  {"server_retention_days", 14},
                                  {"server_capacity_bytes", 536870912},
                                  {"policy_version", 1}}},
                                {"policy_version", 1}});
  }
  if (post && p == "/api/v1/diagnostics/desktop") return diagnostics("desktop", req, body);
  return error_reply(404, "NOT_FOUND", "没有这个接口");
}

// The order decides who needs to sign in: branding, components, desktop updates and runtime
// diagnostics are answered before the model is asked, so nothing here looks at their
// Authorization. A route moved below the model's call would come under whatever the model demands.
Reply LocalPlatform::answer(const Request& req) {
  const json body = parse_body(req.body);
  const std::string& p = req.path;
  if (req.method == "GET" && p == "/api/v1/launcher/branding") {
    return json_reply(200, json{{"product_name", "Tovik Pellacor"},
                                {"tagline", "本地平台"},
                                {"software_icon_url", releases_.value("branding_icon_url", json())}});
  }
  if (req.method == "GET" && p.starts_with("/api/v1/launcher/components/")) {
    // 28 is the length of the prefix; the rest of the path, slashes included, is the component's
    // key.
    const std::string key = p.substr(28);
    const json components = releases_.value("components", json::object());
    if (!components.contains(key)) return error_reply(404, "COMPONENT_NOT_FOUND");
    return json_reply(200, components[key]);
  }
  if (req.method == "GET" && p.starts_with("/api/v1/desktop-updates/")) return desktop_update();
  if (req.method == "POST" && p == "/api/v1/diagnostics/runtime") return diagnostics("runtime", req, body);
  if (req.method == "POST" && p.starts_with("/api/v1/auth/")) {
    if (auto reply = account_route(req, body)) return *reply;
  }
  if (auto reply = model_.answer(req)) return *reply;
  return signed_in_route(req, body);
}

// False means the request is no servable download, and `handle` then routes it like any other. A
// file is read from disk once and kept in memory, so a later change on disk is not seen while this
// object lives; a failed lookup is not remembered, so a file added later is found.
bool LocalPlatform::serve_file(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" || !req.path.starts_with("/downloads/")) return false;
  const std::string name = req.path.substr(11);
  auto it = served_.find(name);
  if (it == served_.end()) {
    if (!is_download_name(name)) return false;
    auto bytes = platform::read_file(files_.downloads() / name);
    // An empty file is turned away because the download code repeats its block and needs at least
    // one byte.
    if (!bytes || bytes->empty()) return false;
    Download d;
    d.block = std::move(*bytes);
    if (name.ends_with(".png")) d.content_type = "image/png";
    it = served_.emplace(name, std::move(d)).first;
  }
  serve_download(req, res, it->second, DownloadMode::kRanges);
  return true;
}

void LocalPlatform::handle(const httplib::Request& req, httplib::Response& res) {
  // Held while the reply is built, as the routes share the model, the state, the codes and the
  // cached files without locks of their own. A download's body goes out after this function
  // returns, from its own copy of the bytes, so a slow client does not hold up others.
  std::lock_guard lock(mutex_);
  if (serve_file(req, res)) return;
  Request request{req.method, req.path, req.target, req.body, req.get_header_value("Authorization")};
  Reply reply = answer(request);
  // One check after routing covers every way an account can change, in the model or in the routes
  // here. A failed save goes to the console and does not alter the reply.
  if (model_.account_revision() != saved_revision_) {
    Status saved = save_accounts();
    if (!saved) console_("could not save the accounts: " + saved.error().one_line());
  }
  if (req.path == "/api/v1/auth/login" && reply.status == 200) console_("signed in: " + model_.email());
  res.status = reply.status;
  // A reply with neither body nor content type, as a 204 needs, leaves the response without
  // content.
  if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace tovik::localserver
