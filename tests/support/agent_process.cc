/*
 * Runs the real agent in a throwaway user environment and accounts for every process it leaves.
 * The runtime folder's path doubles as a tag: children inherit it as an environment variable, so a
 * scan of /proc finds a world's processes when it opens and again when it closes. An agent's
 * standard error goes to a file under the world's root, and pings over the control pipe tell when
 * it is ready.
 */
#include "tests/support/agent_process.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tovik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentWorld::AgentWorld() {
  fs::create_directories(local_app_data());
  EXPECT_TRUE(processes().empty()) << "processes of a fresh world";
}

AgentWorld::~AgentWorld() {
  // Let processes that are ending finish before calling them left behind.
  eventually([&] { return processes().empty(); }, 3s);
  // A second scan, so only what outlasted the wait is reported and killed.
  for (pid_t pid : processes()) {
    ADD_FAILURE() << "process " << pid << " was left behind";
    ::kill(pid, SIGKILL);
  }
}

std::vector<pid_t> AgentWorld::processes() const {
  // Compared with a whole variable, so a folder whose path merely begins with this one does not
  // match.
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime().string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; this also keeps std::stol from throwing on entries such
    // as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || process_gone(pid)) continue;
    // The kernel separates the variables in environ with NUL bytes.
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
                           std::map<std::string, std::string> env)
    : AgentProcess(world, TOVIK_AGENT_BINARY, std::move(args), std::move(env)) {}

AgentProcess::AgentProcess(const AgentWorld& world, const std::filesystem::path& binary, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
  // Shared by all agents of the test process, so a second one in the same world gets a file of its
  // own.
  static int counter = 0;
  stderr_path_ = world.root() / ("agent-stderr-" + std::to_string(++counter) + ".txt");
  args.insert(args.begin(), binary.string());
  Subprocess::Options options;
  options.env = std::move(env);
  // Standard input a pipe nobody writes to, so the agent (and the tools,
  // which inherit it) always have descriptors 0 to 2.
  options.pipe_stdin = true;
  options.stderr_file = stderr_path_;
  auto started = Subprocess::start(args, std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error().one_line();
    return;
  }
  process_ = std::move(*started);
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

// A zero timeout turns the wait into a poll.
bool AgentProcess::running() { return !wait_exit(0ms).has_value(); }

std::string AgentProcess::standard_error() const {
  std::ifstream in(stderr_path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool AgentProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  return eventually([&] { return running() && control_exchange("{\"type\":\"ping\"}\n").ok(); }, timeout);
}

}  // namespace tovik::test
