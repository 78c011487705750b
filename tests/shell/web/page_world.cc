/*
 * Drives the launcher's real window from a test and reads back what its page shows. Opening builds
 * the state first, from the fake platform or the program's own start-up, then the worker pool, the
 * dispatcher and last the shell, whose commands are recorded on their way to the dispatcher.
 * Clicks, typing and reads of the page are scripts sent through one evaluator, which starts an
 * asynchronous WebKit call and runs the main loop until its callback has stored a result. Waiting
 * therefore has to keep that loop turning, since the window lives in the test's own process.
 * Pictures are checked for overflowing text and for blankness as they are taken.
 */
#include "tests/shell/web/page_world.h"

#include <cairo.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "desktop/app/subsystems.h"
#include "desktop/app/window_commands.h"
#include "desktop/services/commands.h"
#include "desktop/services/session.h"
#include "desktop/storage/account_dir.h"
#include "desktop/storage/storage_commands.h"
#include "shell/desktop_program.h"
#include "tests/shell/shell_harness.h"
#include "tests/shell/web/page_checks.h"
#include "tests/shell/web/x11_window_id.h"
#include "tests/support/subprocess.h"

namespace tovik::test {

namespace {

constexpr size_t kCommandThreads = 4;

// Outside a running test there is no current test info, and the picture's name then carries "page"
// instead.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "page";
}

// One asynchronous call into WebKit, finished while the loop runs. Shared
// with the callback, which may come after a wait gave up.
struct Pending {
  // The callback sets this last, after the result or the error is stored, so a wait that sees it
  // may read the other fields.
  bool done = false;
  std::string error;
  std::optional<std::string> json;
  cairo_surface_t* surface = nullptr;
  // The surface belongs to this struct, so a snapshot that arrives after its wait gave up is still
  // released, with the last reference.
  ~Pending() {
    if (surface) cairo_surface_destroy(surface);
  }
};

}  // namespace

struct PageWorld::Counts {
  mutable std::mutex mutex;
  // std::less<> lets the lookups search by string_view without building a string.
  std::map<std::string, std::vector<json::Json>, std::less<>> calls;
};

// A JSON string is also a JavaScript string literal with its quotes and backslashes escaped:
// a[title="x"] becomes "a[title=\"x\"]". Selectors and typed text go through here before they are
// joined into a script.
std::string js_string(std::string_view text) { return json::Json(std::string(text)).dump(); }

// The script has to run before the click that starts the launch: the observer hears only later
// changes, and the phase shown at that moment is not recorded. The card's progress box must
// already exist, or observe() throws and the evaluation fails. Hidden takes precedence over
// data-phase, and a phase equal to the last one recorded is dropped. An observer gets its changes
// in batches, so a phase replaced within the same task can be missed.
std::string record_card_phases(std::string_view module_id) {
  std::string selector = "[data-module-id='";
  selector.append(module_id).append("'] .tool-progress");
  std::string script = "(() => { window.seenPhases = []; const box = document.querySelector(";
  script.append(js_string(selector)).append(R"js();
  new MutationObserver(() => {
    const phase = box.hidden ? 'hidden' : box.dataset.phase;
    if (phase && window.seenPhases[window.seenPhases.length - 1] !== phase) window.seenPhases.push(phase);
  }).observe(box, { attributes: true, attributeFilter: ['hidden', 'data-phase'] });
  return true;
})())js");
  return script;
}

::testing::AssertionResult recorded_phases_in_launch_order(PageWorld& page) {
  // Phases may be skipped but not go backwards. For queued, install, hidden the index moves 0, 3,
  // 5 and the check passes; for install, download it stands at 3, finds no later "download",
  // reaches 6 and fails.
  static const std::vector<std::string> order = {"queued", "download", "verify", "install", "launch", "hidden"};
  auto seen = page.eval("window.seenPhases");
  if (!seen || !seen->is_array() || seen->empty()) {
    return ::testing::AssertionFailure() << "no phases recorded: " << (seen ? seen->dump() : seen.error().one_line());
  }
  // The index stays on the phase it matched, so the same phase twice in a row is accepted.
  size_t at = 0;
  for (const json::Json& phase : *seen) {
    while (at < order.size() && (!phase.is_string() || order[at] != phase.get<std::string>())) ++at;
    if (at == order.size()) return ::testing::AssertionFailure() << "out of order: " << seen->dump();
  }
  return ::testing::AssertionSuccess();
}

PageWorld::PageWorld(Options options) : options_(std::move(options)), counts_(std::make_shared<Counts>()) {
  // With the program's own start there is no fake platform and the pointer stays null; code that
  // uses it has to stay on the other path.
  if (!options_.program_start) platform_ = std::make_unique<FakePlatform>();
  // The program's own table.
  desktop::add_desktop_commands(table_);
}

PageWorld::~PageWorld() {
  // The window goes first because its command sink leads to the dispatcher; the dispatcher goes
  // before the pool it was built on.
  shell_.reset();
  // What the page still had queued goes with the window.
  run_until([] { return !g_main_context_pending(nullptr); }, 2s);
  dispatcher_.reset();
  pool_.reset();
}

// The state over deployment(), its server the fake platform's unless the
// test keeps its own.
void PageWorld::open_given_state() {
  auto config_dir = desktop::account_config_dir();
  ASSERT_TRUE(config_dir) << config_dir.error().one_line();
  desktop::StartOptions start;
  start.config_dir = *config_dir;
  start.deployment = deployment_;
  if (!options_.own_server) start.deployment.server = platform_->base_url();
  start.server = start.deployment.server;
  // Kept as finally used, with the server filled in, because the window's policy hosts and
  // certificate trust are derived from it in open().
  deployment_ = start.deployment;
  auto state = desktop::open_app_state(std::move(start));
  ASSERT_TRUE(state) << state.error().one_line();
  state_ = *state;
  // The agent is not part of these tests; its notice is counted.
  state_->neighbours.notify_agent_ui_closed = [count = ui_closed_] { ++*count; };
  // Puts a session straight into the state, without the sign-in form. The token is issued for the
  // device id of the state, so the state has to be open by now.
  if (options_.signed_in_as) {
    desktop::SessionData session;
    session.server = platform_->base_url();
    session.access_token = platform_->sign_in(*options_.signed_in_as, state_->device.device_id);
    session.refresh_token = platform_->refresh_token();
    session.device_id = state_->device.device_id;
    session.fingerprint = state_->device.fingerprint;
    session.email = *options_.signed_in_as;
    state_->session.current.set(session);
  }
}

void PageWorld::open_program_state() {
  ASSERT_FALSE(options_.signed_in_as) << "a saved sign-in needs the fake platform";
  auto started = shell::initialize_state();
  ASSERT_TRUE(started) << started.error().one_line();
  deployment_ = started->deployment;
  state_ = started->state;
  // Counted, and told to the agent as the program tells it.
  state_->neighbours.notify_agent_ui_closed = [count = ui_closed_, tell = state_->neighbours.notify_agent_ui_closed] {
    ++*count;
    // The capture copied the earlier notice before this lambda took its place, so this calls that
    // one and not itself.
    tell();
  };
}

void PageWorld::open() {
  if (options_.program_start) {
    open_program_state();
  } else {
    open_given_state();
  }
  // A failed ASSERT in the helpers above returns only from the helper, so the missing state has to
  // be caught here before it is dereferenced.
  if (!state_) return;
  // The window as the program opens it for this deployment.
  shell::ShellConfig config;
  config.policy_hosts = shell::policy_hosts(deployment_);
  config.certificate_trust = shell::certificate_trust(deployment_);
  // The test's changes come before the dispatcher and the window exist, so no command of the page
  // can meet a half-adjusted state.
  if (options_.adjust_state) options_.adjust_state(*state_);
  pool_ = std::make_unique<desktop::WorkerPool>(kCommandThreads);
  dispatcher_ = std::make_unique<desktop::Dispatcher>(state_, table_, *pool_);

  auto dispatch = shell::dispatch_to(*dispatcher_);
  // The sink holds its own reference to the records and does not need this object for them.
  auto counts = counts_;
  auto sink = [dispatch, counts](std::string_view name, json::Json args, shell::Answer answer) {
    {
      // The lock covers only the recording and is released before the command is dispatched. The
      // arguments are copied here because they are moved on below; a command counts as called even
      // if it later fails.
      std::lock_guard lock(counts->mutex);
      counts->calls[std::string(name)].push_back(args);
    }
    return dispatch(name, std::move(args), std::move(answer));
  };
  auto shell = shell::Shell::create(std::move(config), state_, sink);
  ASSERT_TRUE(shell) << shell.error().one_line();
  shell_ = std::move(*shell);
  ASSERT_TRUE(wait_for("document.body?.dataset.phase === 'signed-out' || document.body?.dataset.phase === 'signed-in'"))
      << "the page did not reach its first screen";
}

// Goes straight to the dispatcher, past the recording sink, so these calls do not show up in
// calls() or call_args(). Success and failure both come back as plain text. The window must have
// been opened, as the dispatcher is made there.
std::string PageWorld::command(std::string_view name, json::Json args) {
  auto result = desktop::call_command(*dispatcher_, name, std::move(args));
  return result ? result->text() : result.error().message();
}

bool PageWorld::until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return run_until(done, timeout);
}

// Takes an expression, not statements, because it is wrapped in a return. An undefined value comes
// back as JSON null; a script that throws, or a page that does not answer in time, comes back as
// an error.
Result<json::Json> PageWorld::eval(std::string_view expression) {
  if (!shell_) return Error("the window is not open");
  auto pending = std::make_shared<Pending>();
  // A function body whose value is awaited when it is a promise.
  const std::string body = "return (" + std::string(expression) + ");";
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The call was given a heap-allocated shared_ptr as its data; this frees it when the
        // callback ends, while the waiting side keeps a reference of its own.
        std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **owner;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          p.error = error ? error->message : "no value";
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          p.json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        p.done = true;
      },
      new std::shared_ptr<Pending>(pending));
  // Giving up here is harmless to a late callback, which writes into the Pending that its own
  // reference keeps alive.
  if (!until([&] { return pending->done; })) return Error("the page did not answer: " + std::string(expression));
  if (!pending->json) return Error("script failed: " + pending->error + " in: " + std::string(expression));
  // Parsed without exceptions; bad text gives a discarded value, tested next.
  json::Json value = json::Json::parse(*pending->json, nullptr, false);
  if (value.is_discarded()) return Error("script answered no JSON: " + *pending->json);
  return value;
}

bool PageWorld::wait_for(std::string_view expression, std::chrono::milliseconds timeout) {
  // Turns any truthy value into true. A promise is itself truthy, so an expression that yields one
  // would pass at once without being awaited.
  const std::string test = "!!(" + std::string(expression) + ")";
  return until(
      [&] {
        auto value = eval(test);
        // An error counts as not yet true, so an expression may throw while the page is still
        // loading and is simply tried again.
        return value && *value == json::Json(true);
      },
      timeout);
}

Status PageWorld::click(std::string_view selector) {
  auto result = eval(page_script::click(js_string(selector)));
  TOVIK_TRY(result);
  // The script answers "ok", or "missing", "hidden" or "disabled" when a person could not have
  // clicked; that word ends up in the error.
  if (*result != "ok") return Error("cannot click " + std::string(selector) + ": " + result->dump());
  return {};
}

Status PageWorld::click_when_shown(std::string_view selector, std::chrono::milliseconds timeout) {
  if (!wait_for(page_script::visible(js_string(selector)), timeout))
    return Error(std::string(selector) + " was not shown");
  // The click checks the element again, since the page may have changed after the wait.
  return click(selector);
}

// Replaces the field's whole content instead of adding to it.
Status PageWorld::type(std::string_view selector, std::string_view text) {
  auto result = eval(page_script::type(js_string(selector), js_string(text)));
  TOVIK_TRY(result);
  if (*result != "ok") return Error("cannot type into " + std::string(selector) + ": " + result->dump());
  return {};
}

std::string PageWorld::text(std::string_view selector) {
  auto result = eval("(document.querySelector(" + js_string(selector) + ")?.innerText.trim() ?? null)");
  // A placeholder instead of an error, so a failed comparison prints the selector that was not
  // found. A failed script gives the same text.
  if (!result || !result->is_string()) return "<no element " + std::string(selector) + ">";
  return result->get<std::string>();
}

bool PageWorld::visible(std::string_view selector) {
  auto result = eval(page_script::visible(js_string(selector)));
  return result && *result == json::Json(true);
}

std::pair<int, int> PageWorld::viewport() {
  auto result = eval("[window.innerWidth, window.innerHeight]");
  // A page that gives no usable answer reads as 0x0, which wait_for_viewport() takes as a size not
  // yet reached.
  if (!result || !result->is_array() || result->size() != 2) return {0, 0};
  return {(*result)[0].get<int>(), (*result)[1].get<int>()};
}

::testing::AssertionResult PageWorld::wait_for_viewport(std::pair<int, int> size) {
  // Holds the last size read, for the failure message.
  std::pair<int, int> seen;
  if (until([&] { return (seen = viewport()) == size; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window is " << seen.first << "x" << seen.second << ", not " << size.first
                                       << "x" << size.second;
}

void PageWorld::emit(std::string_view event, const json::Json& payload) {
  ASSERT_TRUE(state_ && state_->events);
  auto sent = state_->events->emit(event, payload);
  ASSERT_TRUE(sent) << sent.error().one_line();
}

int PageWorld::calls(std::string_view name) const {
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->calls.find(name);
  return it == counts_->calls.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<json::Json> PageWorld::call_args(std::string_view name) const {
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->calls.find(name);
  // Returns a copy made under the lock, so the caller can read it while further commands are
  // recorded.
  return it == counts_->calls.end() ? std::vector<json::Json>{} : it->second;
}

std::optional<int> PageWorld::exit_code() const { return shell_ ? shell_->exit_code() : std::nullopt; }

uint32_t PageWorld::window_id() const { return shell_ ? x11_window_id(shell_->window()) : 0; }

X11Client& PageWorld::x() { return ShellEnvironment::get().probe(); }

Status PageWorld::keys(std::vector<std::string> arguments) {
  // Callers pass only the subcommand and its arguments, such as {"key", "alt+F4"}.
  arguments.insert(arguments.begin(), "/usr/bin/xdotool");
  auto run = Subprocess::start(arguments, {});
  TOVIK_TRY(run);
  std::optional<int> code;
  // Polls with a zero wait so that the main loop runs in between: xdotool acts on a window of this
  // very process, and with --sync it waits for that window to become active, which a blocking wait
  // here could hold up.
  if (!until([&] { return (code = run->wait(0ms)).has_value(); })) return Error("xdotool did not finish");
  if (*code != 0) return Error("xdotool failed with " + std::to_string(*code));
  return {};
}

void PageWorld::screenshot(std::string_view name) {
  ASSERT_TRUE(shell_);
  // Fonts loaded and two frames drawn since the last change.
  auto settled = eval(page_script::settled());
  ASSERT_TRUE(settled) << settled.error().one_line();

  // Checked before the picture is taken, as a non-fatal failure, so the picture is still written
  // and shows the text in question.
  auto overflow = eval(page_script::overflowing_texts());
  ASSERT_TRUE(overflow) << overflow.error().one_line();
  EXPECT_TRUE(overflow->is_array() && overflow->empty()) << name << ": texts out of their boxes: " << overflow->dump(1);

  auto pending = std::make_shared<Pending>();
  webkit_web_view_get_snapshot(
      shell_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **owner;
        GError* error = nullptr;
        p.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!p.surface) {
          p.error = error ? error->message : "no picture";
          if (error) g_error_free(error);
        }
        p.done = true;
      },
      new std::shared_ptr<Pending>(pending));
  ASSERT_TRUE(until([&] { return pending->done; })) << "no snapshot of the window";
  ASSERT_NE(pending->surface, nullptr) << pending->error;
  // Borrowed: the surface stays owned by pending and must not be destroyed here.
  cairo_surface_t* surface = pending->surface;

  // The window's size in the name: the same screen is drawn at several.
  const auto [view_width, view_height] = viewport();
  const auto file = screenshot_path("web-" + test_name() + "-" + std::string(name) + "-" + std::to_string(view_width) +
                                    "x" + std::to_string(view_height));
  EXPECT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
  std::printf("screenshot: %s\n", file.c_str());
  ::testing::Test::RecordProperty("screenshot-" + std::string(name), file.string());

  // Not blank: a good share of the pixels differ from the background, in
  // many colours (text is drawn with smoothed edges).
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  ASSERT_NE(data, nullptr);
  std::map<uint32_t, int> colours;
  for (int y = 0; y < height; ++y) {
    // The stride is in bytes and a row may be padded, so each row is found from the byte pointer
    // and not by width.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    // The mask drops the top byte, the alpha, so only the colour is counted.
    for (int x = 0; x < width; ++x) ++colours[row[x] & 0xffffff];
  }
  // The most frequent colour is taken as the background, whichever it is, so the check works for
  // light and dark screens.
  int background = 0;
  for (const auto& [colour, count] : colours) background = std::max(background, count);
  // With 800000 pixels of which 760000 share one colour the share drawn is 0.05 and passes; with
  // 792000 it is 0.01 and fails.
  const double drawn = 1.0 - static_cast<double>(background) / (static_cast<double>(width) * height);
  EXPECT_GT(colours.size(), 50u) << name << ": the picture has almost no colours";
  EXPECT_GT(drawn, 0.02) << name << ": the picture is almost all one colour";
}

}  // namespace tovik::test
