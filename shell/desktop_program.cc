#include "shell/desktop_program.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "desktop/storage/account_dir.h"
#include "desktop/storage/startup.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/app/window_commands.h"
#include "desktop/services/commands.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/update/commands.h"
#include "platform/installer_run.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/single_instance.h"

namespace tovik::shell {

namespace {

constexpr int kFailedStart = 101;
constexpr size_t kCommandThreads = 4;

int fail(std::string_view step, const Error& error) {
  std::cerr << step << ": " << error.one_line() << "\n";
  return kFailedStart;
}

Result<std::shared_ptr<desktop::AppState>> open_state(const desktop::Deployment& deployment) {
  auto config_dir = desktop::account_config_dir();
  TOVIK_TRY(config_dir);
  std::filesystem::path executable_dir;
  if (auto executable = platform::process_image_path(platform::current_process_id())) {
    executable_dir = std::filesystem::path(*executable).parent_path();
  }
  auto root = desktop::settle_storage_root(*config_dir, executable_dir);
  TOVIK_TRY(root);
  desktop::StartOptions start;
  start.config_dir = *config_dir;
  start.deployment = deployment;
  auto state = desktop::open_app_state(std::move(start));
  TOVIK_TRY(state);
  (*state)->storage.location.set(*root);
  return std::move(*state);
}

// The shell's exit, and the restart after an update: the single-instance
// lock and socket are let go first, so the fresh start is the first again.
class ProgramControl : public desktop::AppControl {
 public:
  ProgramControl(std::shared_ptr<desktop::AppControl> shell, std::vector<std::string> args,
                 std::unique_ptr<SingleInstance>& instance)
      : shell_(std::move(shell)), args_(std::move(args)), instance_(instance) {}
  void exit(int code) override {
    if (shell_) shell_->exit(code);
  }
  Status restart() override {
    std::fflush(nullptr);
    instance_.reset();
    return platform::exec_self(args_);
  }

 private:
  std::shared_ptr<desktop::AppControl> shell_;
  std::vector<std::string> args_;
  std::unique_ptr<SingleInstance>& instance_;
};

}  // namespace

CommandSink dispatch_to(desktop::Dispatcher& dispatcher) {
  return [&dispatcher](std::string_view name, json::Json args, Answer answer) {
    return dispatcher.invoke(name, std::move(args), [answer = std::move(answer)](Result<desktop::Answer> result) {
      if (result) {
        answer(result->text());
      } else {
        answer(std::move(result).error());
      }
    });
  };
}

int run_desktop(const std::vector<std::string>& args, DesktopOptions options) {
  if (auto code = desktop::run_installer_mode(args, options.installer)) return *code;

  auto instance = SingleInstance::claim(args);
  if (!instance) return fail("run Tovik Pellacor", instance.error());
  if (!*instance) return 0;

  g_set_prgname(kAppId);
  if (!gtk_init_check(nullptr, nullptr)) return fail("run Tovik Pellacor", Error("cannot open the display"));

  auto deployment = desktop::load_deployment();
  if (!deployment) return fail("initialize Tovik Pellacor", deployment.error());
  auto state = open_state(*deployment);
  if (!state) return fail("initialize Tovik Pellacor", state.error());
  options.shell.policy_hosts = policy_hosts(*deployment);
  if (options.shell.web_data_dir.empty()) {
    auto base = platform::local_app_data_dir();
    if (!base) return fail("initialize Tovik Pellacor", base.error());
    options.shell.web_data_dir = *base / kAppId;
  }

  desktop::CommandTable table;
  desktop::add_platform_commands(table);
  desktop::add_storage_commands(table);
  desktop::add_window_commands(table);
  desktop::add_update_commands(table);
  // Lives as long as the process: tasks still running at exit are dropped.
  auto* commands = new desktop::WorkerPool(kCommandThreads);
  auto* dispatcher = new desktop::Dispatcher(*state, table, *commands);

  auto shell = Shell::create(std::move(options.shell), *state, dispatch_to(*dispatcher));
  if (!shell) return fail("run Tovik Pellacor", shell.error());
  (*state)->app = std::make_shared<ProgramControl>(
      (*state)->app, options.restart_args.empty() ? args : options.restart_args, *instance);
  auto served = (*instance)->serve(
      [state = *state](std::vector<std::string>, std::string) { desktop::on_second_instance(*state); });
  if (!served) return fail("run Tovik Pellacor", served.error());

  const int code = (*shell)->run();
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

}  // namespace tovik::shell
