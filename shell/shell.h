// The window shell: the web context with the program's scheme, the window
// "main" with its web view, the bridge, the navigation rules, and the
// application's event loop. Built and used on the thread that runs the
// GLib main context, after GTK is initialised.
//
// Navigation: the page stays on the program's origin. A navigation to
// anywhere else is refused, but for frames of the origins the content
// policy allows, and no page of another origin ever replaces the page
// itself; new windows are refused. `open_external` is the way out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.h"
#include "desktop/app/app_state.h"
#include "shell/bridge.h"
#include "shell/certificate_trust.h"
#include "shell/content_policy.h"
#include "shell/web_assets.h"

namespace tovik::shell {

struct ShellConfig {
  WebAssets assets = WebAssets::web();
  // The page the window opens, below tovik://app/.
  std::string start_page = "index.html";
  ContentPolicyHosts policy_hosts = shell::policy_hosts(desktop::Deployment{});
  // The policy's text when the start-up built it already; empty: formed
  // from `policy_hosts`.
  std::string content_policy;
  // The deployment's own certificate and the hosts the web view accepts it
  // for; no file: the system's roots only.
  CertificateTrust certificate_trust;
  // Where the web view keeps its data and cache; empty: nothing is kept.
  std::filesystem::path web_data_dir;
  // WebKit's own sandbox for its web processes.
  bool web_sandbox = true;
  // Called after each finished load of the page (tests, benchmarks).
  std::function<void()> page_loaded;
};

class MainWindow;
struct ShellExitCell;

class Shell {
 public:
  // Builds the window and shows it loading the start page, and gives the
  // state its window seams: the event emitter, the window operations, the
  // URL opener and the application's exit. Calls reach `commands`.
  static Result<std::unique_ptr<Shell>> create(ShellConfig config, std::shared_ptr<desktop::AppState> state,
                                               CommandSink commands);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the program is asked to exit; the exit code.
  int run();
  // Ends the event loop; the program exits with `code`. None until then.
  void exit(int code);
  std::optional<int> exit_code() const { return exit_code_; }

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

 private:
  Shell() = default;
  void window_destroyed();

  ShellConfig config_;
  std::shared_ptr<desktop::AppState> state_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<MainWindow> window_;
  std::unique_ptr<Bridge> bridge_;
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  // The state's exit reaches the loop through this while the shell lives.
  std::shared_ptr<ShellExitCell> exit_cell_;
};

}  // namespace tovik::shell
