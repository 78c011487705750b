/*
 * Runs an HTTP or HTTPS server inside the test process that plays the platform's API. Each request
 * is entered in the journal, then answered by the first source that applies: a registered
 * download, the strict list of expectations, a script for that method and target, or the platform
 * model. Server threads and the test share this state under one mutex. The constructor returns
 * only once the server is running; the destructor stops it, then reports the expectations that
 * were not met.
 */
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>
#include "localserver/certificate.h"
#include "localserver/platform_model.h"
#include "tests/support/wait.h"

#include <httplib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tovik::test {

using nlohmann::json;

namespace {

// Only status, body and content type come from the model; the remaining fields stay at their empty
// values.
FakePlatform::Reply from_model(const localserver::Reply& r) {
  return FakePlatform::Reply{r.status, r.body, r.content_type, {}, false, {}};
}

localserver::Account model_account(const FakePlatform::Account& a) {
  // One round: the tests' passwords need no protection, and logins stay fast.
  return localserver::Account{a.email, localserver::PasswordHash::make(a.password, 1), a.user, a.replacement_code};
}

}  // namespace

// State shared by the test and the server's threads. The mutex guards the scripts, expectations,
// journal, downloads, model and refresh delay; the server, thread and host are set up by the
// constructor.
struct FakePlatform::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string host;

  mutable std::mutex mutex;
  struct Script {
    Reply reply;
    // How many requests the reply serves; zero or less means it is never used up.
    int times;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Script>> scripts;
  struct Expectation {
    std::string method;
    std::string target;
    Reply reply;
  };
  // Set by the first expect() and not cleared again: from then on scripts and the model are out of
  // use, even when the list has run empty.
  bool strict = false;
  std::vector<Expectation> expected;  // in order
  std::vector<Entry> journal;
  struct Served {
    Download download;
    size_t requests = 0;
  };
  std::map<std::string, Served> downloads;
  localserver::PlatformModel platform{1};
  std::chrono::milliseconds refresh_delay{0};

  // The model's answer to a request no script took; a signed-in path the
  // model does not know gets an echo. Holds the mutex.
  Reply model(const httplib::Request& req) {
    localserver::Request request{req.method, req.path, req.target, req.body, req.get_header_value("Authorization")};
    if (auto reply = platform.answer(request)) return from_model(*reply);
    // An empty body is echoed as null instead of being parsed.
    return json_reply(200, json{{"method", req.method},
                                {"target", req.target},
                                {"body", req.body.empty() ? json() : localserver::parse_body(req.body)}});
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      // Entered before any answer is chosen, so unexpected requests and downloads show up in the
      // journal as well.
      journal.push_back(Entry{req.method, req.target, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type"), req.body, req.get_header_value("Range"),
                              req.get_header_value("Host"), req.get_header_value("User-Agent")});
      // Downloads match on the path alone, while scripts and expectations compare the full target,
      // query included. They also come before the strict check, so fetching one uses up no
      // expectation.
      auto served = downloads.find(req.path);
      if (req.method == "GET" && served != downloads.end()) {
        const Download& d = served->second.download;
        // Each GET takes the next mode and the last one repeats: with two modes, three requests
        // use indexes 0, 1 and 1. The modes are never empty here, because serve_download() adds
        // one if needed; otherwise size() - 1 would wrap.
        const DownloadMode mode = d.modes[std::min(served->second.requests++, d.modes.size() - 1)];
        localserver::serve_download(req, res, d, mode);
        return;
      }
      auto it = scripts.find({req.method, req.target});
      if (strict) {
        // Only the front of the list can match. With /a and then /b expected, a request for /b
        // that comes first fails the test and leaves both entries waiting.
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
        // The reply was copied above, since erasing destroys the script it came from. With times
        // 2, the first request lowers it to 1 and the second to 0, which removes the script and
        // lets the next one for this target take over.
        if (s.times > 0 && --s.times == 0) it->second.erase(it->second.begin());
      } else {
        reply = model(req);
        // Applies to the model's answers only; a scripted refresh keeps its own delay.
        if (req.path == "/api/v1/auth/refresh") reply.delay = refresh_delay;
      }
    }
    // Sleeps after the mutex is released, so a slow reply holds up neither other requests nor the
    // test's own calls.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunked) {
      // The library calls the provider after handle() has returned, so the body and the counter
      // live in shared pointers. A repeat of 3 sends the body three times and then ends the
      // stream; 0 ends it at once.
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
      // The client is told a length independent of the body. With 100 announced and a body of 40
      // bytes, the second call comes at offset 40 and returns false, which breaks the transfer
      // off.
      res.set_content_provider(*reply.announced_length, reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(body->data(), body->size());
                               });
      return;
    }
    if (reply.abort_half_way) {
      auto body = std::make_shared<std::string>(reply.body);
      // The full length is announced but only half is sent: for 10 bytes, 5 go out and the call at
      // offset 5 fails.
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

// Registering a path again replaces its download and restarts the count of requests, so the modes
// begin from the first.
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
  // For HTTPS this also catches a certificate or key that could not be loaded.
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
  // The port is known as soon as the socket is bound, before listening starts. The bind address is
  // separate from the host, which only appears in base_url().
  port_ = s.bind_to_any_port(bind.c_str());
  if (port_ <= 0) throw std::runtime_error("fake platform: no free port");
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  if (!eventually([&s] { return s.is_running(); }, std::chrono::seconds(10))) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would end the process.
    s.stop();
    impl_->thread.join();
    throw std::runtime_error("fake platform: the server did not start within 10 seconds");
  }
}

FakePlatform::~FakePlatform() {
  impl_->server->stop();
  impl_->thread.join();
  // Comes after the join, when no request can still be taking entries from the list.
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
    // Takes the entries out, so each is reported once even if a test calls this before the
    // destructor does.
    unmet.swap(impl_->expected);
  }
  for (const auto& e : unmet)
    ADD_FAILURE() << "fake platform: expected request never came: " << e.method << " " << e.target;
}

std::string FakePlatform::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + impl_->host + ":" + std::to_string(port_);
}

void FakePlatform::script(std::string method, std::string target, Reply reply, int times) {
  std::lock_guard lock(impl_->mutex);
  // Replies for the same method and target queue up in the order they were added; one without a
  // limit keeps those behind it from being reached.
  impl_->scripts[{std::move(method), std::move(target)}].push_back(Impl::Script{std::move(reply), times});
}

std::vector<FakePlatform::Entry> FakePlatform::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

size_t FakePlatform::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  // The target must match exactly, query included.
  for (const Entry& e : impl_->journal) n += e.method == method && e.target == target;
  return n;
}

void FakePlatform::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

void FakePlatform::add_account(Account account) {
  std::lock_guard lock(impl_->mutex);
  impl_->platform.add_account(model_account(account));
}

std::string FakePlatform::sign_in(const std::string& email, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  const localserver::Account* found = impl_->platform.find_account(email);
  localserver::Account account = found ? *found : localserver::Account{email, {}, json::object(), {}};
  impl_->platform.open_session(account, device_id);
  return impl_->platform.access_token();
}

std::string FakePlatform::access_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->platform.access_token();
}

std::string FakePlatform::refresh_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->platform.refresh_token();
}

void FakePlatform::rotate_access_token() {
  std::lock_guard lock(impl_->mutex);
  impl_->platform.rotate_access_token();
}

void FakePlatform::revoke_session() {
  std::lock_guard lock(impl_->mutex);
  impl_->platform.revoke_session();
}

size_t FakePlatform::refreshes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->platform.refreshes();
}

void FakePlatform::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  // Read when a refresh is answered, so one already sleeping keeps the earlier delay.
  impl_->refresh_delay = delay;
}

FakePlatform::Tls make_test_certificate(const std::string& folder) {
  auto files = localserver::make_certificate(folder, 7);
  if (!files) throw std::runtime_error("test certificate: " + files.error().one_line());
  // The names the tests know.
  FakePlatform::Tls tls{folder + "/test-cert.pem", folder + "/test-key.pem"};
  // These overloads throw if a rename fails, and they replace files left under the same names.
  std::filesystem::rename(files->cert_file, tls.cert_file);
  std::filesystem::rename(files->key_file, tls.key_file);
  return tls;
}

}  // namespace tovik::test
