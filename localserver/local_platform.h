// The platform's routes for one machine, over the data folder: sign-in and
// the account routes (the shared model, with e-mail codes shown on the
// console), the catalogue (stable and preview), content, branding,
// announcements, community, feedback, points, the reseller programme,
// components, downloads with Range, developer approvals, the desktop update
// feed and the two diagnostics endpoints.
//
// What a person needs to see (e-mail codes, diagnostics as they arrive)
// goes to `console`, one line at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "localserver/download_route.h"
#include "localserver/platform_model.h"
#include "localserver/server_data.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tovik::localserver {

using ConsoleLine = std::function<void(const std::string& line)>;

class LocalPlatform {
 public:
  // Reads accounts.json, releases.json and state.json of a folder that is
  // set up.
  static Result<std::unique_ptr<LocalPlatform>> open(ServerFiles files, ConsoleLine console);

  void handle(const httplib::Request& req, httplib::Response& res);

  // For the routes' own tests and the first start.
  PlatformModel& model() { return model_; }
  Status save_accounts();

 private:
  LocalPlatform(ServerFiles files, ConsoleLine console);

  Reply answer(const Request& request);
  std::optional<Reply> account_route(const Request& request, const nlohmann::json& body);
  Reply signed_in_route(const Request& request, const nlohmann::json& body);
  Reply catalog(const std::string& channel) const;
  Reply diagnostics(const std::string& kind, const Request& request, const nlohmann::json& body);
  Reply withdrawal(const nlohmann::json& body);
  Reply payout_profile(const nlohmann::json& body);
  Reply desktop_update() const;
  bool password_matches(const nlohmann::json& body, const char* member);
  void save_state();
  bool serve_file(const httplib::Request& req, httplib::Response& res);

  ServerFiles files_;
  ConsoleLine console_;
  std::mutex mutex_;
  PlatformModel model_{kPasswordRounds};
  uint64_t saved_revision_ = 0;
  nlohmann::json releases_;
  nlohmann::json state_;
  // E-mail -> the last code sent to it.
  std::map<std::string, std::string> codes_;
  std::map<std::string, Download> served_;
};

}  // namespace tovik::localserver
