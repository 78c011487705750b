/*
 * Assembles the web context, the window and the bridge, fills the application state's seams with
 * objects that reach them, and runs the main loop until an exit code is set. Window operations
 * asked for through the bridge go straight to MainWindow, while those of the state go through
 * ShellWindowOps. The window and exit seams hold weak pointers, so the state may outlive the
 * shell; their calls then fail or do nothing. Signal handlers hold raw pointers into the shell,
 * which makes the order of teardown matter.
 */
#include "shell/shell.h"

#include <system_error>
#include <vector>

#include "base/text.h"
#include "desktop/app/window_commands.h"
#include "platform/file_ops.h"
#include "shell/app_scheme.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/url_opener.h"

namespace tovik::shell {

// Borrowed pointers to the shell's loop and exit code. The shell owns the cell and lets go of it
// first on teardown, so a weak pointer that still locks on the window's thread leads to live
// members.
struct ShellExitCell {
  GMainLoop* loop = nullptr;
  std::optional<int>* code = nullptr;
};

namespace {

using desktop::kMainWindow;

Error no_window(std::string_view label) { return Error("no window labelled `" + std::string(label) + "`"); }

// The window operations of the state, for window "main" while it exists.
class ShellWindowOps : public desktop::WindowOps {
 public:
  explicit ShellWindowOps(std::weak_ptr<MainWindow> window) : window_(std::move(window)) {}

  // Off the window's thread the image is copied into the posted work and success is returned at
  // once, so a bad image, or a window gone by then, is not reported to the caller.
  Status set_icon(std::string_view label, const desktop::RgbaImage& image) override {
    if (label != kMainWindow) return no_window(label);
    if (on_main_thread()) return with([&](MainWindow& w) { return w.set_icon(image); });
    // From a command's thread: carried out on the window's.
    post_to_main([window = window_, image] {
      if (auto w = window.lock()) (void)w->set_icon(image);
    });
    return {};
  }
  Result<std::optional<desktop::Monitor>> current_monitor(std::string_view label) override {
    auto w = find(label);
    TOVIK_TRY(w);
    return (*w)->current_monitor();
  }
  Status set_min_size(std::string_view label, uint32_t width, uint32_t height) override {
    return act(label, [&](MainWindow& w) { w.set_min_size(width, height); });
  }
  Status set_resizable(std::string_view label, bool resizable) override {
    return act(label, [&](MainWindow& w) { w.set_resizable(resizable); });
  }
  Status set_size(std::string_view label, uint32_t width, uint32_t height) override {
    return act(label, [&](MainWindow& w) { w.set_size(width, height); });
  }
  Status center(std::string_view label) override {
    return act(label, [](MainWindow& w) { w.center(); });
  }
  Status unminimize(std::string_view label) override {
    return act(label, [](MainWindow& w) { w.unminimize(); });
  }
  Status show(std::string_view label) override {
    return act(label, [](MainWindow& w) { w.show(); });
  }
  Status set_focus(std::string_view label) override {
    return act(label, [](MainWindow& w) { w.set_focus(); });
  }

 private:
  // An unknown label and a window already gone give the same error. The shared pointer returned
  // keeps the window alive for the length of the operation.
  Result<std::shared_ptr<MainWindow>> find(std::string_view label) const {
    auto w = label == kMainWindow ? window_.lock() : nullptr;
    if (!w) return no_window(label);
    return w;
  }
  // For operations that can fail: passes on what f returns.
  template <class F>
  Status with(F f) {
    auto w = find(kMainWindow);
    TOVIK_TRY(w);
    return f(**w);
  }
  // For operations without a result: an error can come just from the lookup. f runs on the calling
  // thread, so callers must be on the window's thread.
  template <class F>
  Status act(std::string_view label, F f) {
    auto w = find(label);
    TOVIK_TRY(w);
    f(**w);
    return {};
  }

  std::weak_ptr<MainWindow> window_;
};

class ShellAppControl : public desktop::AppControl {
 public:
  explicit ShellAppControl(std::weak_ptr<ShellExitCell> cell) : cell_(std::move(cell)) {}
  // The first code wins: exit(3) followed by exit(0) ends the program with 3. Once the shell has
  // dropped the cell this does nothing.
  void exit(int code) override {
    run_on_main([cell = cell_, code] {
      if (auto c = cell.lock()) {
        if (!*c->code) *c->code = code;
        g_main_loop_quit(c->loop);
      }
    });
  }

 private:
  std::weak_ptr<ShellExitCell> cell_;
};

struct Navigation {
  std::vector<std::string> frame_origins;
};

bool on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// TRUE says the decision was made here; FALSE leaves it to WebKit's default handler, which goes on
// with the load.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& navigation = *static_cast<const Navigation*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_address(uri)) return FALSE;
      // Which frame navigates is not told here; a frame origin that tries
      // to replace the page is stopped at its response below.
      for (const std::string& origin : navigation.frame_origins) {
        if (on_origin(uri, origin)) return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const std::string_view uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // Nothing is downloaded, and no other page replaces the program's.
      if (!webkit_response_policy_decision_is_mime_type_supported(response) ||
          (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_app_address(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  // Reached for a decision type not named above. It is refused too, so a new kind does not get
  // through by default.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// GLib calls this when the handler is disconnected, at the latest when the view goes, so the rules
// live as long as the signal that reads them.
void delete_navigation(gpointer data, GClosure*) { delete static_cast<Navigation*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto& loaded = *static_cast<const std::function<void()>*>(data);
  if (event == WEBKIT_LOAD_FINISHED && loaded) loaded();
}

// The caller owns the reference returned.
Result<WebKitWebsiteDataManager*> website_data(const std::filesystem::path& folder) {
  if (folder.empty()) return webkit_website_data_manager_new_ephemeral();
  // The web view's cookies and storage are the user's alone: new folders are
  // made user-only, and a folder an older start left is narrowed to that.
  Status made = platform::create_folders(folder);
  if (!made) return std::move(made).error().context("create " + path_text(folder));
  std::error_code ec;
  // This replaces the whole mode with 0700, taking away group and other rights, and reports
  // failure through ec instead of throwing.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return system_error(ec).context("create " + path_text(folder));
  const std::string data = (folder / "data").string();
  const std::string cache = (folder / "cache").string();
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr));
}

}  // namespace

Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config, std::shared_ptr<desktop::AppState> state,
                                             CommandSink commands) {
  // Policy and data folder are worked out before `config` is moved from, and a failure in either
  // returns before anything is built.
  auto policy = config.content_policy.empty() ? content_security_policy(config.policy_hosts)
                                              : Result<std::string>(config.content_policy);
  TOVIK_TRY(policy);
  auto data = website_data(config.web_data_dir);
  if (!data) return std::move(data).error().context("prepare the web view's data folder");

  // Must come before the window and the seams are in use, since run_on_main and ShellWindowOps
  // compare the calling thread with this one.
  set_main_thread();
  // From here on a failure destroys a half-built shell, so the destructor has to cope with null
  // members.
  std::unique_ptr<Shell> shell(new Shell());
  shell->config_ = std::move(config);
  shell->state_ = std::move(state);
  // The context takes its own reference; this one is dropped when create ends.
  GObjectPtr<WebKitWebsiteDataManager> manager(*data);
  shell->context_ = webkit_web_context_new_with_website_data_manager(manager.get());
  webkit_web_context_set_sandbox_enabled(shell->context_, shell->config_.web_sandbox);
  TOVIK_TRY(trust_certificate(shell->context_, shell->config_.certificate_trust));
  register_app_scheme(shell->context_, shell->config_.assets, std::move(*policy));
  shell->content_ = webkit_user_content_manager_new();

  // Raw pointers are enough for the handlers: ~Shell drops the window while the state and the
  // shell's other members still exist.
  desktop::AppState* app = shell->state_.get();
  Shell* self = shell.get();
  shell->window_ = std::make_shared<MainWindow>(
      shell->context_, shell->content_,
      MainWindow::Handlers{[app] { desktop::on_close_requested(*app); }, [self] { self->window_destroyed(); }});
  // Held weakly, so that the bridge's callback does not keep the window alive.
  std::weak_ptr<MainWindow> window = shell->window_;
  shell->bridge_ = std::make_unique<Bridge>(
      shell->content_, shell->window_->view(), std::move(commands), [window](std::string_view operation) -> Status {
        auto w = window.lock();
        if (!w) return no_window(kMainWindow);
        if (operation == "minimize") {
          w->minimize();
        } else if (operation == "toggle-maximize") {
          w->toggle_maximize();
        } else if (operation == "request-close") {
          w->request_close();
        } else if (operation == "start-dragging") {
          w->start_dragging();
        } else {
          return Error("unknown window operation `" + std::string(operation) + "`");
        }
        return {};
      });

  const ContentPolicyHosts& hosts = shell->config_.policy_hosts;
  // Origins let through for frames besides the program's own; the response check still keeps them
  // out of the main frame.
  auto* navigation = new Navigation{{hosts.api, hosts.local_platform}};
  navigation->frame_origins.insert(navigation->frame_origins.end(), hosts.web_frames.begin(), hosts.web_frames.end());
  WebKitWebView* view = shell->window_->view();
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), navigation, delete_navigation,
                        GConnectFlags(0));
  // The address of page_loaded stays good because the config now lives in the heap-allocated
  // shell, which cannot be copied or moved.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell->config_.page_loaded);

  shell->loop_ = g_main_loop_new(nullptr, FALSE);
  shell->exit_cell_ = std::make_shared<ShellExitCell>(ShellExitCell{shell->loop_, &shell->exit_code_});
  // The seams are set before the load starts, so the page's first commands find them.
  shell->state_->events = shell->bridge_->events();
  shell->state_->window = std::make_shared<ShellWindowOps>(shell->window_);
  shell->state_->urls = std::make_shared<GioUrlOpener>();
  shell->state_->app = std::make_shared<ShellAppControl>(shell->exit_cell_);

  const std::string start = std::string(kAppOrigin) + "/" + shell->config_.start_page;
  webkit_web_view_load_uri(view, start.c_str());
  return shell;
}

// The order matters. With the cell gone, an exit asked for during teardown no longer reaches the
// loop. The bridge goes before the view it was built on. Dropping the window can run
// window_destroyed, which still needs state_.
Shell::~Shell() {
  exit_cell_.reset();
  bridge_.reset();
  window_.reset();
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

// An exit asked for before run is remembered in exit_code_ and the loop is not entered, because
// g_main_loop_quit has no effect on a loop started later. A loop that ends without a code gives 0.
int Shell::run() {
  if (!exit_code_) g_main_loop_run(loop_);
  return exit_code_.value_or(0);
}

// Writes a plain field, so it belongs on the window's thread; ShellAppControl gets there through
// run_on_main. A code already set stays.
void Shell::exit(int code) {
  if (!exit_code_) exit_code_ = code;
  g_main_loop_quit(loop_);
}

GtkWindow* Shell::window() const { return window_->window(); }
WebKitWebView* Shell::web_view() const { return window_->view(); }

// Can run inside window_.reset() in the destructor, so it must not use window_.
void Shell::window_destroyed() { desktop::on_window_destroyed(*state_); }

}  // namespace tovik::shell
