// The window's costs, each against a reference in the same run, on a
// private X display with a window manager:
//  - start of the desktop program to its page's load event (the whole
//    start: installer modes, one-instance check, state, commands, window),
//    against a bare WebKitGTK window loading the same page from the same
//    scheme (target: within 1.2x);
//  - events per second the bridge delivers to the page's listener, emitted
//    from a worker thread as fast as it can.
//
//   tovik-bench-shell [rounds] [events]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bench/desktop_start.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "shell/app_scheme.h"
#include "shell/content_policy.h"
#include "shell/desktop_program.h"
#include "shell/shell.h"
#include "tests/shell/test_page.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovik::json::Json;

using tovik::bench::kReportFd;

[[noreturn]] void report_and_exit(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(kReportFd, text.data(), text.size());
  std::_Exit(0);
}

// The program's own start, ending at its page's load.
int shell_child(const char* program) {
  tovik::shell::DesktopOptions options;
  options.shell.page_loaded = [] { report_and_exit("loaded"); };
  return tovik::shell::run_desktop({program}, std::move(options));
}

// A bare web view on the same page, served the same way.
int bare_child() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  tovik::shell::register_app_scheme(
      context, tovik::shell::WebAssets::web(),
      *tovik::shell::content_security_policy(tovik::shell::policy_hosts(tovik::desktop::Deployment{})));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 760);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) report_and_exit("loaded");
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tovik://app/index.html");
  gtk_main();
  return 1;
}

// Events from a worker thread to the page, as fast as they go.
int events_child(uint64_t count) {
  gtk_init(nullptr, nullptr);
  auto state = std::make_shared<tovik::desktop::AppState>();
  tovik::desktop::CommandTable table;
  std::atomic<bool> ready{false};
  Clock::time_point start;
  table.add("bench_ready", tovik::desktop::Runs::kNow, [&](tovik::desktop::AppState&) {
    ready = true;
    return tovik::Result<tovik::desktop::Answer>(tovik::desktop::Answer(Json(nullptr)));
  });
  table.add("bench_done", tovik::desktop::Runs::kNow, [&](tovik::desktop::AppState&) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report_and_exit("events=" + std::to_string(count) + " seconds=" + std::to_string(seconds) +
                    " per_second=" + std::to_string(static_cast<uint64_t>(count / seconds)));
    return tovik::Result<tovik::desktop::Answer>(tovik::desktop::Answer(Json(nullptr)));
  });
  tovik::desktop::WorkerPool pool(2);
  tovik::desktop::Dispatcher dispatcher(state, table, pool);
  tovik::shell::ShellConfig config;
  config.assets = tovik::test::test_page_assets();
  config.start_page = "bench_events.html";
  auto shell = tovik::shell::Shell::create(std::move(config), state, tovik::shell::dispatch_to(dispatcher));
  if (!shell) return 1;
  while (!ready) g_main_context_iteration(nullptr, TRUE);
  start = Clock::now();
  std::thread worker([&] {
    for (uint64_t n = 0; n < count; ++n) (void)state->events->emit("bench", Json{{"n", n}, {"last", n + 1 == count}});
  });
  worker.detach();
  return (*shell)->run();
}

}  // namespace

int main(int argc, char** argv) {
  using tovik::bench::timed_child;
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc >= 2 && std::string(argv[1]) == "--shell-child") return shell_child(argv[0]);
  if (argc >= 2 && std::string(argv[1]) == "--bare-child") return bare_child();
  if (argc >= 3 && std::string(argv[1]) == "--events-child") return events_child(std::stoull(argv[2]));

  const int rounds = argc >= 2 ? std::atoi(argv[1]) : 9;
  const std::string events = argc >= 3 ? argv[2] : "100000";
  tovik::test::TestDisplay display;
  if (auto started = display.start("1366x768x24"); !started) {
    std::cerr << started.error().one_line() << "\n";
    return 1;
  }
  const std::vector<std::string> shell = {self, "--shell-child"};
  const std::vector<std::string> bare = {self, "--bare-child"};
  tovik::bench::DesktopWorld shell_world;
  tovik::bench::DesktopWorld bare_world;
  const auto medians = tovik::bench::alternating_starts(rounds, shell, shell_world, bare, bare_world);
  if (!medians) return 1;
  const double shell_median = medians->first_ms;
  const double bare_median = medians->second_ms;
  std::printf(
      "start to load event, median of %d: TovikPellacor %.1f ms, bare web view %.1f ms, ratio %.2f "
      "(target: at most 1.20)\n",
      rounds, shell_median, bare_median, shell_median / bare_median);

  std::string line;
  tovik::bench::DesktopWorld events_world;
  if (timed_child({self, "--events-child", events}, events_world, &line) < 0) return 1;
  std::printf("bridge events to the page: %s\n", line.c_str());
  return 0;
}
