#include "localserver/local_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "base/json/writer.h"
#include "localserver/certificate.h"
#include "localserver/release_key.h"
#include "platform/listen_socket.h"
#include "storage/atomic_file.h"

namespace tovik::localserver {

namespace fs = std::filesystem;

// The thread runs inside the server object, so it must be joined before either is destroyed;
// stop() sees to that order.
struct LocalServer::Listener {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

namespace {

// The SSLServer constructor reads the certificate and key from disk, so both files must exist
// before this is called.
Result<std::unique_ptr<httplib::SSLServer>> make_listener(const ServerFiles& files) {
  auto server = std::make_unique<httplib::SSLServer>(files.cert().c_str(), files.tls_key().c_str());
  if (!server->is_valid()) return Error("set up HTTPS with " + files.cert().string());
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->set_tcp_nodelay(true);
  // The library's default shares the port with any later server of it.
  server->set_socket_options([](socket_t socket) { platform::set_exclusive_listen_options(socket); });
  // 16 << 20 is 16,777,216 bytes (16 MiB); the library refuses a larger request body.
  server->set_payload_max_length(16u << 20);
  return server;
}

// `port` goes in and out: 0 asks for a free port and is overwritten with the one obtained, say
// 50123, while any other value is bound exactly or fails.
Status bind_listener(httplib::SSLServer& server, uint16_t& port) {
  if (port == 0) {
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return Error("listen on 127.0.0.1: no free port");
    port = static_cast<uint16_t>(bound);
    return {};
  }
  if (!server.bind_to_port("127.0.0.1", port)) {
    return Error("listen on 127.0.0.1:" + std::to_string(port) +
                 ": the port is taken (is another local server running?)");
  }
  return {};
}

// The work of a first start; server.json comes last.
Result<ServerRecord> set_up(const ServerOptions& options, const ServerFiles& files, httplib::SSLServer& server,
                            uint16_t port, const ReleaseKey& key, const ConsoleLine& console) {
  // Replaces a port of 0 in this local copy, so the samples and the record below get the real
  // number.
  TOVIK_TRY(bind_listener(server, port));
  TOVIK_TRY(import_samples(files, options.samples, port, key));
  // Only the hash reaches the disk; the plain text lives in this variable until it is printed.
  const std::string password = random_password();
  std::map<std::string, Account> accounts;
  accounts[kLocalAccountEmail] = Account{kLocalAccountEmail, PasswordHash::make(password, kPasswordRounds),
                                         nlohmann::json{{"is_admin", true}, {"name", "本地用户"}}, std::nullopt};
  TOVIK_TRY(write_accounts(files.accounts(), accounts));
  ServerRecord record{port, kLocalAccountEmail};
  TOVIK_TRY(write_server_record(files, record));
  // Printed after every write has succeeded, so a failed set-up shows no password that would not
  // work.
  console(std::string("account: ") + kLocalAccountEmail);
  console("password: " + password + "  (shown at this first start only)");
  return record;
}

}  // namespace

LocalServer::~LocalServer() { stop(); }

// Stopping makes listen_after_bind() return, which lets the join finish. A second call finds no
// listener and does nothing, and a start that failed halfway may have no server or thread yet.
void LocalServer::stop() {
  if (!listener_) return;
  if (listener_->server) listener_->server->stop();
  if (listener_->thread.joinable()) listener_->thread.join();
  listener_.reset();
}

std::string LocalServer::base_url() const { return "https://127.0.0.1:" + std::to_string(record_.port); }

Result<std::unique_ptr<LocalServer>> LocalServer::start(const ServerOptions& options) {
  // Calling an empty std::function throws, so a missing console becomes one that discards its
  // lines.
  ConsoleLine console = options.console ? options.console : [](const std::string&) {};
  std::unique_ptr<LocalServer> self(new LocalServer());
  self->files_ = ServerFiles{options.data};
  const ServerFiles& files = self->files_;
  TOVIK_TRY(prepare_folder(files));
  self->listener_ = std::make_unique<Listener>();
  if (!is_set_up(files)) {
    // A first start cut short left no server.json: all of it is made anew.
    TOVIK_TRY(make_certificate(files.tls(), 825));
    auto key = ReleaseKey::generate();
    TOVIK_TRY(key);
    TOVIK_TRY(key->save(files.release_key()));
    auto server = make_listener(files);
    TOVIK_TRY(server);
    self->listener_->server = std::move(*server);
    auto record = set_up(options, files, *self->listener_->server, options.port, *key, console);
    if (!record) return std::move(record).error().context("set up the local server in " + files.folder.string());
    self->record_ = *record;
    self->release_public_key_ = key->public_key_base64();
  } else {
    auto record = read_server_record(files);
    TOVIK_TRY(record);
    self->record_ = *record;
    auto key = ReleaseKey::load(files.release_key());
    TOVIK_TRY(key);
    self->release_public_key_ = key->public_key_base64();
    auto server = make_listener(files);
    TOVIK_TRY(server);
    self->listener_->server = std::move(*server);
    // The recorded port wins and options.port is not read here: a folder recorded with 8443 stays
    // on 8443 even when 9000 is asked for.
    uint16_t port = record->port;
    TOVIK_TRY(bind_listener(*self->listener_->server, port));
    console("account: " + record->account_email + "  (its password was shown at the first start)");
  }
  // Reads the accounts file, so it has to follow the set-up above.
  auto platform = LocalPlatform::open(files, console);
  TOVIK_TRY(platform);
  self->platform_ = std::move(*platform);
  // The handlers keep this raw pointer; it stays valid because stop() joins the thread before
  // platform_ is destroyed.
  LocalPlatform* routes = self->platform_.get();
  auto handler = [routes](const httplib::Request& req, httplib::Response& res) { routes->handle(req, res); };
  httplib::SSLServer& server = *self->listener_->server;
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  self->listener_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Bound already: connections wait in the backlog until it runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If this write fails, returning drops `self`, whose destructor stops the server already
  // running.
  if (options.deployment_file) {
    TOVIK_TRY(write_deployment(*options.deployment_file, self->base_url(), self->release_public_key_, files.cert()));
  }
  return self;
}

Status write_deployment(const fs::path& path, const std::string& server, const std::string& release_public_key,
                        const fs::path& ca_file) {
  std::error_code ec;
  // A desktop may run from another working directory, so a relative path is made absolute; if that
  // fails, the path is written as given.
  const fs::path ca = fs::absolute(ca_file, ec);
  nlohmann::json deployment = {{"server", server},
                               {"download_host", "127.0.0.1"},
                               {"release_public_key", release_public_key},
                               {"ca_file", ec ? ca_file.string() : ca.string()}};
  return storage::write_file_atomic(path, tovik::json::pretty(deployment) + "\n")
      .context("write the deployment configuration " + path.string());
}

}  // namespace tovik::localserver
