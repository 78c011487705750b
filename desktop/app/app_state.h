// The desktop's one shared state, built once at start-up and shared by
// reference count for the life of the program. Fields that never change
// after start-up are read without a lock; every other field has its own
// lock or is an atomic flag.
//
// The fields are grouped by the subsystem that owns them (session store,
// catalogue cache, downloads, update, diagnostics, storage, tools); a
// subsystem built later adds its group here.
//
// Lock order: session.refresh_lock, then session.store_lock, then the
// session record's mutex (held only to copy, replace or clear the record).
// The catalogue cache's mutex and the session record's are taken one after
// the other, never nested.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/agent_notice.h"
#include "desktop/app/deployment.h"
#include "desktop/app/notifier.h"
#include "desktop/app/pool.h"
#include "desktop/app/seams.h"
#include "desktop/diagnostics/store.h"
#include "desktop/services/device.h"
#include "desktop/services/session.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_hooks.h"
#include "desktop/tools/agent_process.h"
#include "desktop/tools/running_status.h"
#include "net/http_client.h"
#include "protocol/diagnostics_policy.h"

namespace tovik::desktop {

// Threads of the pool for blocking work (installs, waits, file walks).
inline constexpr size_t kBlockingThreads = 4;

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs f on the value under the mutex; keep it short and free of I/O.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A flag claimed by compare-exchange from clear to set, and cleared again
// when the claim goes out of scope, whatever path the work took.
class FlagClaim {
 public:
  // None when the flag was already set.
  static std::optional<FlagClaim> claim(std::atomic<bool>& flag);
  FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagClaim(const FlagClaim&) = delete;
  FlagClaim& operator=(const FlagClaim&) = delete;
  FlagClaim& operator=(FlagClaim&&) = delete;
  ~FlagClaim() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit FlagClaim(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

// The tool launches waiting for or holding the install turn.
struct DownloadQueue {
  std::vector<std::string> module_ids;  // in the order they joined
  bool turn_held = false;
};

// Calls into other subsystems, one function each, so that tests can put
// a fake in their place.
struct Neighbours {
  // Adds `runtime_status` to each tool of a catalogue value from the agent's
  // running status, starting the agent when needed; never fails.
  std::function<void(const std::string& server, json::Json& catalog)> merge_runtime_status =
      [](const std::string& server, json::Json& catalog) { desktop::merge_runtime_status(server, catalog); };
  // Asks the agent to shut down before a storage migration; no agent
  // running counts as success. Blocks.
  std::function<Status()> shutdown_agent = [] { return desktop::shutdown_agent(); };
  // Tells the agent the window has gone; never fails. Blocks.
  std::function<void()> notify_agent_ui_closed = desktop::notify_agent_ui_closed;
  // The tool diagnostics policy every launch request carries, in the agent's
  // form; unset: the one the diagnostics store has in force.
  std::function<protocol::DiagnosticPolicy()> tool_diagnostics_policy;
};

// The signed-in session: the record in memory and session.dat.
struct SessionStore {
  std::filesystem::path path;  // session.dat
  Guarded<std::optional<SessionData>> current;
  // Held across every change of the stored session together with
  // session.dat (sign-in, refresh, policy version, sign-out), so that no
  // change slips in between another's look at the record and its write of
  // the file; never held across a network wait.
  std::mutex store_lock;
  // One permit; held from a token refresh through the repeated request.
  std::mutex refresh_lock;
  // Called before each write of session.dat, from any thread: a test holds
  // a save there while another change tries to overtake it. Production
  // leaves it empty.
  std::function<void(const std::filesystem::path&)> before_save;

  // Writes session.dat (save_session), the hook first.
  Status save(const SessionData& session) const;
};

struct CatalogCache {
  // Catalogue request path -> the last catalogue reply.
  Guarded<std::map<std::string, json::Json>> replies;
};

struct Downloads {
  Guarded<DownloadQueue> queue;
  Notifier notify;
  // Requested when the program ends: launches still waiting for their turn
  // give it up, so no command outlives the program's end.
  std::stop_source launches_stop;
};

struct UpdateState {
  std::atomic<bool> installing{false};
  std::atomic<bool> downloading{false};
};

struct StorageState {
  // The current storage root and the migration lock.
  StorageLocation location;
  std::atomic<bool> migration_in_progress{false};
  // What tests change in the storage code; production leaves them empty.
  StorageHooks hooks;
};

struct ToolsState {
  // Held by every tool install of the launch road, every local test install
  // and every pruning, so no install extracts, moves or deletes while
  // another does. A holder that fails or throws releases it on the way out;
  // it may be held for minutes (downloads).
  std::mutex install_lock;
  // Tests stop a tool or component install between its steps here ("tool/
  // renamed", "<component id>/file", ...); empty in the program. Called from
  // the installing thread, and for extracted files from the extraction's.
  std::function<void(std::string_view step)> on_install_step;
};

struct AppState {
  std::string server;
  std::filesystem::path config_dir;  // the account configuration folder
  std::filesystem::path credentials_path;
  DeviceIdentity device;
  SessionStore session;
  CatalogCache catalog;
  Downloads downloads;
  UpdateState update;
  // The diagnostics store: its queue and the policy in force.
  DesktopDiagnostics diagnostics;
  StorageState storage;
  ToolsState tools;
  std::shared_ptr<net::HttpClient> http;

  // Injected: time, the deployment, the resource folder, the window shell
  // and the later subsystems. The window's seams are null until a shell
  // sets them.
  std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
  Deployment deployment;
  // Where the installer placed its resources (packages to seed from).
  std::function<Result<std::filesystem::path>()> resource_dir = program_folder;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<WindowOps> window;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<UrlOpener> urls;
  std::shared_ptr<AppControl> app;
  Neighbours neighbours;
  // The pool for blocking work, the state's own so that no command meets
  // none. Last member: it ends first, after running the work still posted,
  // while everything that work may use still stands. Work handed to it must
  // not own the state, whose end joins these threads.
  WorkerPool blocking{kBlockingThreads};
};

struct StartOptions {
  std::filesystem::path config_dir;
  // The built-in values or those of deployment.json (load_deployment).
  Deployment deployment;
  // None: TOVIK_DESKTOP_SERVER when set, else the deployment's server.
  std::optional<std::string> server;
  // Time-out and connection reuse; the CA file is the deployment's.
  net::HttpSettings http;
  std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
};

// The account files, the device identity, the server and the client, in
// the start-up's order: the folder is created; a legacy remembered e-mail
// moves into credentials.dat; with automatic sign-in the saved session is
// read (an unreadable one leaves the user signed out); device.json is read
// or formed; the storage root falls back to <folder>/storage until one is
// set; the diagnostics store is loaded (load_desktop_diagnostics). A
// failure is "initialize Tovik Pellacor" over its cause.
Result<std::shared_ptr<AppState>> open_app_state(StartOptions options);

}  // namespace tovik::desktop
