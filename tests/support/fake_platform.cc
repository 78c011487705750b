#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.h"

namespace tovik::test {

using nlohmann::json;

namespace {

bool is_public(const std::string& path) {
  return path.starts_with("/api/v1/auth/login") || path.starts_with("/api/v1/auth/register") ||
         path.starts_with("/api/v1/auth/email-code") || path.starts_with("/api/v1/auth/password-reset") ||
         path == "/api/v1/auth/refresh" || path == "/api/v1/launcher/branding" || path.starts_with("/downloads/");
}

FakePlatform::Reply error_reply(int status, const std::string& code) {
  return FakePlatform::json_reply(status, json{{"code", code}, {"message", code}});
}

json parse_body(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  return value.is_discarded() ? json() : value;
}

}  // namespace

struct FakePlatform::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string host;

  mutable std::mutex mutex;
  struct Script {
    Reply reply;
    int times;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Script>> scripts;
  struct Expectation {
    std::string method;
    std::string target;
    Reply reply;
  };
  bool strict = false;
  std::vector<Expectation> expected;  // in order
  std::vector<Entry> journal;
  std::map<std::string, Account> accounts;
  struct Served {
    Download download;
    size_t requests = 0;
  };
  std::map<std::string, Served> downloads;
  // The one session of the model.
  std::string access, refresh, device_id, email;
  bool revoked = false;
  uint64_t counter = 0;
  size_t refreshes = 0;
  std::chrono::milliseconds refresh_delay{0};

  std::string next_token(const char* kind) { return std::string(kind) + "-" + std::to_string(++counter); }

  json open_session(const Account& account, const std::string& device) {
    access = next_token("access");
    refresh = next_token("refresh");
    device_id = device;
    email = account.email;
    revoked = false;
    json user = account.user.is_object() ? account.user : json::object();
    user["email"] = account.email;
    return json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}, {"user", user}};
  }

  // The model's answer to a request no script took. Holds the mutex.
  Reply model(const httplib::Request& req) {
    const std::string& path = req.path;
    const json body = parse_body(req.body);
    if (req.method == "POST" && path == "/api/v1/auth/login") {
      auto it = accounts.find(body.value("email", std::string()));
      if (it == accounts.end() || body.value("password", std::string()) != it->second.password) {
        return error_reply(401, "INVALID_CREDENTIALS");
      }
      Account& account = it->second;
      if (account.replacement_code) {
        const json& code = body.contains("replacement_code") ? body["replacement_code"] : json();
        if (!code.is_string() || code.get<std::string>() != *account.replacement_code) {
          return error_reply(409, "DEVICE_REPLACEMENT_REQUIRED");
        }
        account.replacement_code.reset();
      }
      return json_reply(200, open_session(account, body.value("device_id", std::string())));
    }
    if (req.method == "POST" && path == "/api/v1/auth/register") {
      Account account{body.value("email", std::string()), body.value("password", std::string()),
                      json{{"is_admin", false}}, std::nullopt};
      accounts[account.email] = account;
      return json_reply(200, open_session(account, body.value("device_id", std::string())));
    }
    if (req.method == "POST" && path == "/api/v1/auth/refresh") {
      ++refreshes;
      if (revoked) return error_reply(401, "SESSION_REVOKED");
      if (refresh.empty() || body.value("refresh_token", std::string()) != refresh ||
          body.value("device_id", std::string()) != device_id) {
        return error_reply(401, "INVALID_REFRESH_TOKEN");
      }
      access = next_token("access");
      refresh = next_token("refresh");
      json user = accounts.count(email) ? accounts[email].user : json::object();
      if (!user.is_object()) user = json::object();
      user["email"] = email;
      return json_reply(200, json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}, {"user", user}});
    }
    if (req.method == "POST" && path == "/api/v1/auth/password-reset/verify") {
      return json_reply(200, json{{"reset_token", "reset-" + std::to_string(++counter)}});
    }
    if (is_public(path)) return json_reply(200, json{{"ok", true}});

    const std::string authorization = req.get_header_value("Authorization");
    if (revoked) return error_reply(401, "SESSION_REVOKED");
    if (access.empty() || authorization != "Bearer " + access) return error_reply(401, "INVALID_TOKEN");
    if (req.method == "GET" && path == "/api/v1/auth/me") {
      json user = accounts.count(email) ? accounts[email].user : json::object();
      if (!user.is_object()) user = json::object();
      user["email"] = email;
      return json_reply(200, json{{"user", user}, {"diagnostics_policy_version", 0}});
    }
    if (req.method == "POST" && path == "/api/v1/auth/logout") {
      access.clear();
      refresh.clear();
      return Reply{204, "", "", {}, false, {}};
    }
    if (req.method == "POST" && path == "/api/v1/auth/session-opened") return Reply{204, "", "", {}, false, {}};
    return json_reply(200, json{{"method", req.method}, {"target", req.target}, {"body", req.body.empty() ? json() : parse_body(req.body)}});
  }

  void serve(const httplib::Request& req, httplib::Response& res, const Download& d, DownloadMode mode);

  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      journal.push_back(Entry{req.method, req.target, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type"), req.body, req.get_header_value("Range"),
                              req.get_header_value("Host"), req.get_header_value("User-Agent")});
      auto served = downloads.find(req.path);
      if (req.method == "GET" && served != downloads.end()) {
        const Download& d = served->second.download;
        const DownloadMode mode = d.modes[std::min(served->second.requests++, d.modes.size() - 1)];
        serve(req, res, d, mode);
        return;
      }
      auto it = scripts.find({req.method, req.target});
      if (strict) {
        if (!expected.empty() && expected.front().method == req.method && expected.front().target == req.target) {
          reply = expected.front().reply;
          expected.erase(expected.begin());
        } else {
          ADD_FAILURE() << "fake platform: unexpected request " << req.method << " " << req.target
                        << (expected.empty() ? std::string(", none expected")
                                             : ", expected " + expected.front().method + " " + expected.front().target);
          reply = Reply{};
          reply.status = 500;
          reply.body = "unexpected request";
          reply.content_type = "text/plain";
        }
      } else if (it != scripts.end() && !it->second.empty()) {
        Script& s = it->second.front();
        reply = s.reply;
        if (s.times > 0 && --s.times == 0) it->second.erase(it->second.begin());
      } else {
        reply = model(req);
        if (req.path == "/api/v1/auth/refresh") reply.delay = refresh_delay;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(reply.body);
      auto left = std::make_shared<size_t>(reply.repeat);
      res.set_chunked_content_provider(reply.content_type, [body, left](size_t, httplib::DataSink& sink) {
        if (*left == 0) {
          sink.done();
          return true;
        }
        --*left;
        return sink.write(body->data(), body->size());  // false once the client is gone
      });
      return;
    }
    if (reply.announced_length) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(*reply.announced_length, reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(body->data(), body->size());
                               });
      return;
    }
    if (reply.abort_half_way) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(body->size(), reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // the rest never comes
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
      return;
    }
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type.c_str());
  }
};

namespace {

// Writes bytes [from, to) of the block repeated without end.
bool write_span(httplib::DataSink& sink, const std::shared_ptr<const std::string>& block, uint64_t from, uint64_t to) {
  while (from < to) {
    const uint64_t start = from % block->size();
    const uint64_t n = std::min<uint64_t>(to - from, block->size() - start);
    if (!sink.write(block->data() + start, static_cast<size_t>(n))) return false;
    from += n;
  }
  return true;
}

}  // namespace

void FakePlatform::Impl::serve(const httplib::Request& req, httplib::Response& res, const Download& d,
                               DownloadMode mode) {
  // Ranges are answered here, by the mode; the library must not apply
  // the request's range a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto block = std::make_shared<const std::string>(d.block);
  const uint64_t size = d.size ? d.size : d.block.size();
  if (mode == DownloadMode::kServerError) {
    res.status = 503;
    res.set_content("the download host is down", "text/plain");
    return;
  }
  if (mode == DownloadMode::kRangeRefused) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("range not satisfiable", "text/plain");
    return;
  }
  uint64_t from = 0;
  const std::string range = req.get_header_value("Range");
  if (mode != DownloadMode::kIgnoreRange && range.starts_with("bytes=") && range.ends_with("-")) {
    from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                        std::to_string(size));
  } else {
    res.status = 200;
  }
  const std::string type = "application/octet-stream";
  if (mode == DownloadMode::kNoLength) {
    auto next = std::make_shared<uint64_t>(from);
    res.set_chunked_content_provider(type, [block, next, size](size_t, httplib::DataSink& sink) {
      if (*next >= size) {
        sink.done();
        return true;
      }
      const uint64_t start = *next;
      *next = std::min<uint64_t>(size, start + (uint64_t{1} << 20));  // one chunk
      return write_span(sink, block, start, *next);
    });
    return;
  }
  if (mode == DownloadMode::kLongerThanAnnounced) {
    // Everything, the extra bytes included, goes out in the first call.
    const uint64_t sent = size + d.extra;
    res.set_content_provider(static_cast<size_t>(size - from), type,
                             [block, from, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               return write_span(sink, block, from + offset, sent);
                             });
    return;
  }
  const uint64_t cut = mode == DownloadMode::kDropAfter ? std::min(size, from + d.drop_after) : size;
  res.set_content_provider(static_cast<size_t>(size - from), type,
                           [block, from, cut](size_t offset, size_t, httplib::DataSink& sink) {
                             const uint64_t at = from + offset;
                             if (at >= cut) return false;  // the connection drops
                             const uint64_t next = std::min<uint64_t>(cut, at + (uint64_t{1} << 20));
                             return write_span(sink, block, at, next);
                           });
}

void FakePlatform::serve_download(std::string path, Download download) {
  if (download.block.empty()) throw std::runtime_error("fake platform: a download needs content");
  if (download.modes.empty()) download.modes.push_back(DownloadMode::kRanges);
  std::lock_guard lock(impl_->mutex);
  impl_->downloads[std::move(path)] = Impl::Served{std::move(download), 0};
}

FakePlatform::Reply FakePlatform::json_reply(int status, const json& body) {
  return Reply{status, body.dump(), "application/json", {}, false, {}};
}

FakePlatform::FakePlatform(std::optional<Tls> tls, std::string host, std::string bind)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  tls_ = tls.has_value();
  if (tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  if (!s.is_valid()) throw std::runtime_error("fake platform: server could not be set up");
  // Enough threads that keep-alive connections of concurrent clients never
  // queue behind each other, and no cap on requests per connection.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(1000000);
  // Headers and body go out in two writes; without this the second waits
  // for the client's delayed acknowledgement on a kept-alive connection.
  s.set_tcp_nodelay(true);
  s.set_payload_max_length(64u << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  port_ = s.bind_to_any_port(bind.c_str());
  if (port_ <= 0) throw std::runtime_error("fake platform: no free port");
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  if (!eventually([&s] { return s.is_running(); }, std::chrono::seconds(10))) {
    s.stop();
    impl_->thread.join();
    throw std::runtime_error("fake platform: the server did not start within 10 seconds");
  }
}

FakePlatform::~FakePlatform() {
  impl_->server->stop();
  impl_->thread.join();
  verify_expectations();
}

void FakePlatform::expect(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->strict = true;
  impl_->expected.push_back({std::move(method), std::move(target), std::move(reply)});
}

void FakePlatform::verify_expectations() {
  std::vector<Impl::Expectation> unmet;
  {
    std::lock_guard lock(impl_->mutex);
    unmet.swap(impl_->expected);
  }
  for (const auto& e : unmet) ADD_FAILURE() << "fake platform: expected request never came: " << e.method << " " << e.target;
}

std::string FakePlatform::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + impl_->host + ":" + std::to_string(port_);
}

void FakePlatform::script(std::string method, std::string target, Reply reply, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(target)}].push_back(Impl::Script{std::move(reply), times});
}

std::vector<FakePlatform::Entry> FakePlatform::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

size_t FakePlatform::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (const Entry& e : impl_->journal) n += e.method == method && e.target == target;
  return n;
}

void FakePlatform::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

void FakePlatform::add_account(Account account) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts[account.email] = std::move(account);
}

std::string FakePlatform::sign_in(const std::string& email, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  Account account = impl_->accounts.count(email) ? impl_->accounts[email] : Account{email, "", json::object(), {}};
  impl_->open_session(account, device_id);
  return impl_->access;
}

std::string FakePlatform::access_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->access;
}

std::string FakePlatform::refresh_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh;
}

void FakePlatform::rotate_access_token() {
  std::lock_guard lock(impl_->mutex);
  impl_->access = impl_->next_token("access");
}

void FakePlatform::revoke_session() {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked = true;
}

size_t FakePlatform::refreshes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refreshes;
}

void FakePlatform::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_delay = delay;
}

FakePlatform::Tls make_test_certificate(const std::string& folder) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("test certificate: no key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FakePlatform::Tls tls{folder + "/test-cert.pem", folder + "/test-key.pem"};
  FILE* c = std::fopen(tls.cert_file.c_str(), "w");
  FILE* k = std::fopen(tls.key_file.c_str(), "w");
  if (!c || !k) throw std::runtime_error("test certificate: cannot write");
  PEM_write_X509(c, cert);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return tls;
}

}  // namespace tovik::test
