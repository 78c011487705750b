#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pipe.h"

extern char** environ;

namespace tovik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentWorld::AgentWorld() {
  fs::create_directories(local_app_data());
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  lad_.emplace("LOCALAPPDATA", local_app_data().string());
  xdg_.emplace("XDG_RUNTIME_DIR", runtime().string());
  EXPECT_TRUE(processes().empty()) << "processes of a fresh world";
}

AgentWorld::~AgentWorld() {
  // Let processes that are ending finish before calling them left behind.
  eventually([&] { return processes().empty(); }, 3s);
  for (pid_t pid : processes()) {
    ADD_FAILURE() << "process " << pid << " was left behind";
    ::kill(pid, SIGKILL);
  }
}

std::vector<pid_t> AgentWorld::processes() const {
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime().string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || process_gone(pid)) continue;
    std::istringstream vars(read_proc_file(entry.path() / "environ"));
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == marker) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

AgentProcess::AgentProcess(const AgentWorld& world, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
  static int counter = 0;
  stderr_path_ = world.root() / ("agent-stderr-" + std::to_string(++counter) + ".txt");

  std::vector<std::string> argv_text = {TOVIK_AGENT_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) env_text.push_back(var);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << rc;
    pid_ = -1;
  }
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  eventually(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return exit_code_.has_value();
      },
      timeout);
  return exit_code_;
}

bool AgentProcess::running() { return !wait_exit(0ms).has_value(); }

std::string AgentProcess::standard_error() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AgentProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  return eventually([&] { return running() && control_exchange("{\"type\":\"ping\"}\n").ok(); }, timeout);
}

Result<std::string> control_exchange(std::string_view request) {
  auto stream = platform::connect_pipe("\\\\.\\pipe\\TovikPellacor.Agent.v1");
  TOVIK_TRY(stream);
  TOVIK_TRY(stream->write_all(request));
  TOVIK_TRY(stream->close_write());
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto n = stream->read_some(buffer, sizeof(buffer));
    TOVIK_TRY(n);
    if (*n == 0) break;
    reply.append(buffer, *n);
  }
  return reply;
}

}  // namespace tovik::test
