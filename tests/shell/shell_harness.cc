/*
 * Runs the program's window inside a test process and turns its callback-driven work into calls
 * that block the test. ShellEnvironment::SetUp comes first, because GTK reads the environment
 * variables and opens the display when it is initialised. Waits go through run_until, which turns
 * the main loop on the calling thread, so loads, script results and snapshots arrive while the
 * test stands inside that call. Page commands pass through the dispatcher to the table that the
 * constructor fills. The handlers of `hold` and `sink` share their records with the test thread
 * under mutex_.
 */
#include "tests/shell/shell_harness.h"

#include <unistd.h>

#include <set>
#include <thread>

#include <cairo.h>
#include <gtk/gtk.h>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/window_commands.h"
#include "shell/desktop_program.h"

namespace tovik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Set by SetUp and not owned here; it is null until then, so get() may only be called once SetUp
// has begun.
ShellEnvironment* g_environment = nullptr;

}  // namespace

// The order matters: folders, then variables, then the display, then GTK. A fatal failure here
// makes googletest skip the tests instead of running them without a display.
void ShellEnvironment::SetUp() {
  g_environment = this;
  // A user of its own (LOCALAPPDATA, XDG_RUNTIME_DIR), and WebKit's XDG
  // folders inside it too.
  home_ = std::make_unique<UserWorld>();
  const fs::path home = home_->path();
  fs::create_directories(home_->local_app_data());
  for (const char* folder : {"data", "config", "cache"}) fs::create_directories(home / folder);
  const std::pair<const char*, fs::path> folders[] = {
      {"XDG_DATA_HOME", home / "data"}, {"XDG_CONFIG_HOME", home / "config"}, {"XDG_CACHE_HOME", home / "cache"}};
  // Kept in env_ so that the variables outlast this loop and stay set while the tests run.
  for (const auto& [name, path] : folders) env_.push_back(std::make_unique<ScopedEnv>(name, path.string()));
  // No accessibility bus in the test's world.
  env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
  // Pins GTK to X11 even where a Wayland session is on offer, since the window is looked up
  // through an X11 client.
  env_.push_back(std::make_unique<ScopedEnv>("GDK_BACKEND", "x11"));
  // The web process may outlive the home folder by a moment.
  env_.push_back(std::make_unique<ScopedEnv>("MESA_SHADER_CACHE_DISABLE", "true"));
  display_ = std::make_unique<TestDisplay>();
  auto started = display_->start(screen_);
  ASSERT_TRUE(started) << started.error().one_line();
  // Unlike gtk_init, the checking form returns false instead of ending the process, so the failure
  // can be reported.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the test display";
}

// Nothing to do by hand: members are destroyed in reverse order of declaration, so the display
// goes before the ScopedEnv objects, and the home folder goes last.
void ShellEnvironment::TearDown() {}

ShellEnvironment& ShellEnvironment::get() { return *g_environment; }

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop often enough to look at `done` and at the clock.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Looked at before the first turn of the loop, so a condition that already holds returns at
  // once, even with a zero timeout.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // May block, but the tick ends the wait after about 5 ms. A long callback dispatched here can
    // still overrun the timeout.
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // The tick asks to continue each time, so it would go on firing after the return if it were not
  // removed.
  g_source_remove(tick);
  return held;
}

fs::path screenshot_path(const std::string& name) {
  const fs::path folder = fs::path(TOVIK_SCREENSHOT_DIR);
  fs::create_directories(folder);
  return folder / (name + ".png");
}

// Commands are registered before the window exists, so the page finds them from its first call. If
// the window cannot be created, shell_ stays null: wait_ready reports that, while the methods that
// use the web view need a window.
ShellHarness::ShellHarness(Options options) {
  desktop::add_window_commands(table_);
  add_test_commands();
  if (options.commands) options.commands(table_);
  pool_ = std::make_unique<desktop::WorkerPool>(4);
  dispatcher_ = std::make_unique<desktop::Dispatcher>(state_, table_, *pool_);
  state_->neighbours.notify_agent_ui_closed = [this] { ui_closed_ += 1; };

  shell::ShellConfig config;
  config.assets = options.assets;
  config.start_page = options.start_page;
  // Appended, so the hosts the configuration already allows stay allowed.
  config.policy_hosts.web_frames.insert(config.policy_hosts.web_frames.end(), options.extra_frame_origins.begin(),
                                        options.extra_frame_origins.end());
  // The text content_policy() gives to tests: the option's own, or the one formed from the same
  // hosts, extra origins included. The configuration below receives the option as given, empty or
  // not.
  content_policy_ =
      options.content_policy.empty() ? *shell::content_security_policy(config.policy_hosts) : options.content_policy;
  config.content_policy = options.content_policy;
  config.certificate_trust = options.certificate_trust;
  // Reads shell_, which is set only after create has returned, so a load must not be reported from
  // inside create. loaded_ stays true after the first load, while loads_ grows with each one.
  config.page_loaded = [this] {
    loaded_ = true;
    loads_.push_back(webkit_web_view_get_uri(shell_->web_view()));
  };
  auto shell = shell::Shell::create(std::move(config), state_, shell::dispatch_to(*dispatcher_));
  // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  EXPECT_TRUE(shell) << shell.error().one_line();
  if (shell) shell_ = std::move(*shell);
}

// Ends things in the reverse order of their making: the shell uses the dispatcher, and the
// dispatcher uses the pool. Waiting `hold` commands are let go first.
ShellHarness::~ShellHarness() {
  {
    // Nothing still held keeps the pool from ending.
    std::lock_guard lock(mutex_);
    for (auto& [key, released] : released_keys_) released = true;
    // Covers a `hold` that begins after the loop above with a key not yet in the map.
    hold_all_released_ = true;
  }
  released_.notify_all();
  shell_.reset();
  // What the page still had queued goes with the window.
  run_until([] { return !g_main_context_pending(nullptr); }, 2s);
  dispatcher_.reset();
  pool_.reset();
}

namespace {

struct EchoArgs {
  Json value;
};
// Taking type_identity lets the overload be chosen by type alone, without an EchoArgs object.
constexpr auto json_record(std::type_identity<EchoArgs>) {
  return json::record<EchoArgs>("EchoArgs", json::field("value", &EchoArgs::value));
}

struct FlagArgs {
  bool flag = false;
};
constexpr auto json_record(std::type_identity<FlagArgs>) {
  return json::record<FlagArgs>("FlagArgs", json::field("flag", &FlagArgs::flag));
}

struct KeyArgs {
  std::string key;
};
constexpr auto json_record(std::type_identity<KeyArgs>) {
  return json::record<KeyArgs>("KeyArgs", json::field("key", &KeyArgs::key));
}

struct CountArgs {
  uint64_t count = 0;
};
constexpr auto json_record(std::type_identity<CountArgs>) {
  return json::record<CountArgs>("CountArgs", json::field("count", &CountArgs::count));
}

struct WhoArgs {
  std::string who;
};
constexpr auto json_record(std::type_identity<WhoArgs>) {
  return json::record<WhoArgs>("WhoArgs", json::field("who", &WhoArgs::who));
}

}  // namespace

void ShellHarness::add_test_commands() {
  using desktop::Answer;
  using desktop::AppState;
  using desktop::Runs;
  table_.add<EchoArgs>("echo", Runs::kTask,
                       [](AppState&, const EchoArgs& args) -> Result<Answer> { return Answer(args.value); });
  table_.add("fail", Runs::kTask, [](AppState&) -> Result<Answer> {
    return Error("Input/output error (os error 5)").context("write /data/x").context("保存失败");
  });
  table_.add<FlagArgs>("echo_flag", Runs::kNow, [](AppState&, const FlagArgs& args) -> Result<Answer> {
    return Answer(Json{{"flag", args.flag}});
  });
  // Blocks until release() names its key, the harness ends or 30 seconds pass. A release that
  // comes first is remembered, so a later `hold` of that key answers at once.
  table_.add<KeyArgs>("hold", Runs::kTask, [this](AppState&, const KeyArgs& args) -> Result<Answer> {
    std::unique_lock lock(mutex_);
    // Waiting gives up mutex_, so release() and `sink` can go on meanwhile. Looking the key up
    // inserts it as false.
    if (!released_.wait_for(lock, 30s, [&] { return hold_all_released_ || released_keys_[args.key]; })) {
      return Error("never released");
    }
    return Answer(Json(args.key));
  });
  // Emits from a thread of its own. A count of 3 sends n = 0, 1, 2 and answers 3; a count of 0
  // sends nothing and answers 0.
  table_.add<CountArgs>("emit_events", Runs::kTask, [](AppState& state, const CountArgs& args) -> Result<Answer> {
    const uint64_t count = args.count;
    std::string failure;
    std::thread worker([&] {
      for (uint64_t n = 0; n < count; ++n) {
        auto sent = state.events->emit("counter", Json{{"n", n}});
        if (!sent && failure.empty()) failure = sent.error().message();
      }
    });
    // Must come before any return: the thread uses locals by reference, and the join makes
    // `failure` readable without a lock.
    worker.join();
    if (!failure.empty()) return Error(failure);
    return Answer(Json(count));
  });
  table_.add<WhoArgs>("sink", Runs::kNow, [this](AppState&, const WhoArgs& args) -> Result<Answer> {
    std::lock_guard lock(mutex_);
    sink_.push_back(args.who);
    return Answer(Json(nullptr));
  });
}

Status ShellHarness::wait_ready() {
  if (!shell_) return Error("no window");
  if (!run_until([&] { return loaded_; })) return Error("the page did not load");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // Comparing with === gives false, not undefined, while the script has not set the flag yet.
    auto ready = eval("return window.testReady === true;");
    TOVIK_TRY(ready);
    if (*ready == Json(true)) return {};
    if (std::chrono::steady_clock::now() > deadline) return Error("the page's script did not start");
    // The condition never holds, so this turns the loop for 10 ms; a plain sleep would hold up the
    // window's own work.
    run_until([] { return false; }, 10ms);
  }
}

Result<Json> ShellHarness::eval(const std::string& body, std::chrono::milliseconds timeout) {
  struct Slot {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  } slot;
  // The lambda captures nothing, as a C callback requires, so the slot travels through the data
  // pointer. A promise returned by the body is awaited before the callback runs.
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, "tovik-test", nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& slot = *static_cast<Slot*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          slot.error = error->message;
          // undefined has no JSON form, so a body without a return value reads as null.
          g_error_free(error);
        } else if (jsc_value_is_undefined(value)) {
          slot.json = "null";
        } else {
          char* text = jsc_value_to_json(value, 0);
          slot.json = text ? text : "null";
          g_free(text);
        }
        if (value) g_object_unref(value);
        slot.done = true;
      },
      &slot);
  if (!run_until([&] { return slot.done; }, timeout)) {
    // The callback must still find its slot: wait for it without limit.
    run_until([&] { return slot.done; }, std::chrono::hours(1));
    return Error("the page did not answer within the time");
  }
  if (!slot.json) return Error(slot.error);
  return json::parse(*slot.json);
}

// The parentheses keep an expression that begins with a line break from being cut off by the
// semicolon JavaScript inserts after a bare return.
Json ShellHarness::read(const std::string& expression) {
  auto result = eval("return (" + expression + ");");
  EXPECT_TRUE(result) << expression << ": " << result.error().one_line();
  return result ? *result : Json("<error>");
}

Json ShellHarness::invoke(const std::string& name, const Json& args) {
  // Name and arguments go in as JSON literals, so quotes in them cannot break the script. The
  // await stands inside the try, so a rejected call becomes {"error": ...} instead of a failed
  // eval.
  auto result = eval("try { return { ok: await window.bridge.invoke(" + json::write(Json(name)) + ", " +
                     json::write(args) + ") }; } catch (error) { return { error }; }");
  EXPECT_TRUE(result) << result.error().one_line();
  return result ? *result : Json();
}

std::optional<uint32_t> ShellHarness::x_window() {
  // The window manager's client that names this process.
  X11Client& probe = ShellEnvironment::get().probe();
  std::optional<uint32_t> found;
  run_until([&] {
    for (uint32_t window : probe.client_stacking()) {
      // The window belongs to the test's own process. If several match, the last one listed wins.
      if (probe.window_pid(window) == static_cast<uint32_t>(::getpid())) found = window;
    }
    return found.has_value();
  });
  return found;
}

std::vector<std::string> ShellHarness::sink_calls() {
  std::lock_guard lock(mutex_);
  return sink_;
}

void ShellHarness::release(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    released_keys_[key] = true;
  }
  released_.notify_all();
}

std::optional<size_t> ShellHarness::snapshot(const std::string& name) {
  struct Slot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } slot;
  webkit_web_view_get_snapshot(
      shell_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& slot = *static_cast<Slot*>(data);
        slot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        slot.done = true;
      },
      &slot);
  // The callback writes into the stack slot, so returning before it has run would leave it a
  // dangling pointer.
  run_until([&] { return slot.done; }, std::chrono::hours(1));
  if (!slot.surface) return std::nullopt;
  // Cairo requires a flush before the pixels are read directly.
  cairo_surface_flush(slot.surface);
  std::optional<size_t> colours;
  if (cairo_surface_write_to_png(slot.surface, screenshot_path(name).c_str()) == CAIRO_STATUS_SUCCESS &&
      cairo_surface_get_type(slot.surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    const int width = cairo_image_surface_get_width(slot.surface);
    const int height = cairo_image_surface_get_height(slot.surface);
    const int stride = cairo_image_surface_get_stride(slot.surface);
    const unsigned char* data = cairo_image_surface_get_data(slot.surface);
    std::set<uint32_t> seen;
    for (int y = 0; y < height; ++y) {
      // Rows are found by stride, which may be larger than the width in bytes. Pixels are compared
      // as whole 32-bit values, so a page of one flat colour counts as 1.
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) seen.insert(row[x]);
    }
    colours = seen.size();
  }
  cairo_surface_destroy(slot.surface);
  return colours;
}

}  // namespace tovik::test
