#include "shell/desktop_program.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/app/subsystems.h"
#include "desktop/app/window_commands.h"
#include "desktop/diagnostics/upload.h"
#include "desktop/storage/account_dir.h"
#include "desktop/storage/startup.h"
#include "platform/installer_run.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/main_thread.h"
#include "shell/single_instance.h"

namespace tovik::shell {

namespace {

constexpr int kFailedStart = 101;
constexpr size_t kCommandThreads = 4;
constexpr const char* kInitialize = kInitializeFailed;
constexpr const char* kRun = kRunFailed;

int fail(const Error& error) {
  std::cerr << error.one_line() << "\n";
  return kFailedStart;
}

void flush_all() {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
}

// Once GTK is up a failed start ends as the program's normal end does:
// threads of GTK, WebKit and the state may run, so no destructor runs
// under them.
[[noreturn]] void die(const Error& error) {
  fail(error);
  flush_all();
  std::_Exit(kFailedStart);
}

// The storage root settled and current, the account files, the device
// identity, the server and the client, the diagnostics store: everything
// the state is made of. Each failure already names the start-up.
Result<StartedState> initialize() {
  StartedState started;
  auto deployment = desktop::load_deployment();
  if (!deployment) return std::move(deployment).error().context(kInitialize);
  started.deployment = std::move(*deployment);

  auto config_dir = desktop::account_config_dir();
  if (!config_dir) return std::move(config_dir).error().context(kInitialize);
  std::filesystem::path executable_dir;
  if (auto executable = platform::process_image_path(platform::current_process_id())) {
    executable_dir = std::filesystem::path(*executable).parent_path();
  }
  auto root = desktop::settle_storage_root(*config_dir, executable_dir);
  if (!root) return std::move(root).error().context(kInitialize);
  desktop::StartOptions start;
  start.config_dir = *config_dir;
  start.deployment = started.deployment;
  auto state = desktop::open_app_state(std::move(start));
  TOVIK_TRY(state);  // names the start-up itself
  started.state = std::move(*state);
  started.state->storage.location.set(*root);
  return started;
}

// The shell's exit, and the restart after an update: the single-instance
// lock and socket are let go first, so the fresh start is the first again.
// The program's file is found at start-up: an installer that replaces it
// leaves the process's own link naming a deleted file.
class ProgramControl : public desktop::AppControl {
 public:
  ProgramControl(std::shared_ptr<desktop::AppControl> shell, std::vector<std::string> args,
                 std::unique_ptr<SingleInstance>& instance)
      : shell_(std::move(shell)), args_(std::move(args)), instance_(instance), program_(platform::own_program_file()) {}
  void exit(int code) override {
    if (shell_) shell_->exit(code);
  }
  Status restart() override {
    if (!program_) return program_.error();
    std::fflush(nullptr);
    instance_.reset();
    return platform::exec_self(*program_, args_);
  }

 private:
  std::shared_ptr<desktop::AppControl> shell_;
  std::vector<std::string> args_;
  std::unique_ptr<SingleInstance>& instance_;
  Result<std::filesystem::path> program_;
};

}  // namespace

Result<StartedState> initialize_state() { return initialize(); }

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

  // Before any account file is touched: a second start only hands over its
  // command line, and no start without a display changes anything.
  auto instance = SingleInstance::claim(args);
  if (!instance) return fail(std::move(instance).error().context(kRun));
  if (!*instance) return 0;
  g_set_prgname(kAppId);
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error("cannot open the display").context(kRun));

  auto started = initialize();
  if (!started) die(started.error());
  std::shared_ptr<desktop::AppState> state = started->state;
  // Its own reference to the state, for the life of the process.
  if (auto upload = desktop::start_diagnostics_upload(state); !upload)
    die(std::move(upload).error().context(kInitialize));

  auto config = build_app_config_on_own_thread(policy_hosts(started->deployment), started->deployment);
  if (!config) die(config.error());
  options.shell.policy_hosts = policy_hosts(started->deployment);
  options.shell.content_policy = config->content_policy;
  options.shell.certificate_trust = certificate_trust(started->deployment);
  if (options.shell.web_data_dir.empty()) {
    auto base = platform::local_app_data_dir();
    if (!base) die(std::move(base).error().context(kRun));
    options.shell.web_data_dir = *base / kAppId;
  }

  // The table, the pool and the dispatcher live as long as the process:
  // tasks still running at exit are dropped, never waited for.
  auto* table = new desktop::CommandTable();
  desktop::add_desktop_commands(*table);
  auto* pool = new desktop::WorkerPool(kCommandThreads);
  auto* dispatcher = new desktop::Dispatcher(state, *table, *pool);

  CommandSink commands = dispatch_to(*dispatcher);
  if (options.answered) {
    commands = [inner = std::move(commands), answered = options.answered](std::string_view name, json::Json args,
                                                                          Answer answer) {
      return inner(name, std::move(args),
                   [answered, name = std::string(name), answer = std::move(answer)](Result<std::string> result) {
                     answer(std::move(result));
                     answered(name);
                   });
    };
  }
  auto shell = Shell::create(std::move(options.shell), state, std::move(commands));
  if (!shell) die(std::move(shell).error().context(kRun));
  state->app = std::make_shared<ProgramControl>(state->app, options.restart_args.empty() ? args : options.restart_args,
                                                *instance);
  auto served = (*instance)->serve(
      [state](const std::vector<std::string>&, const std::string&) { desktop::on_second_instance(*state); });
  if (!served) die(std::move(served).error().context(kRun));
  // Once the loop runs, as the application starts.
  post_to_main([state] { desktop::setup_app(state); });

  const int code = (*shell)->run();
  flush_all();
  std::_Exit(code);
}

}  // namespace tovik::shell
