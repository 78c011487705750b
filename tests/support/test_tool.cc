// A tool for the agent's end-to-end tests: a real program that speaks the
// tool side of the session protocol as its script says.
//
// The script is a JSON array of steps, taken from the environment variable
// TOVIK_TEST_TOOL_SCRIPT or else from the file "test-tool-script.json" in
// TOVIK_DATA_DIRECTORY. Each step is an object whose "do" names it:
//   {"do":"dump","path":P}          argv, environment, working folder and open
//                                   descriptors as JSON to P
//   {"do":"connect"}                connect to TOVIK_AGENT_PIPE (sending connects too)
//   {"do":"hello","module_id":M,"version":V, "form":"array"?, "set":{..}?, "remove":[..]?}
//   {"do":"heartbeat","pid":false?} a heartbeat, without its pid when "pid" is false
//   {"do":"event","event":E,"pid":false?}
//   {"do":"close","pid":false?}
//   {"do":"send","text":T}          raw bytes
//   {"do":"disconnect"}
//   {"do":"wait_file","path":P}     until P exists
//   {"do":"mark","path":P}          create P
//   {"do":"sleep","ms":N}           N < 0: for ever
//   {"do":"exit","code":N}
//   {"do":"child_hello","module_id":M,"version":V}  a forked child connects and
//                                   says hello with this process's pid, then waits
//   {"do":"spawn","pid_file":P, "setsid":true?, "detach":true?}  a descendant that
//                                   waits for ever (in a session of its own with "setsid";
//                                   with "detach" a daemon: its parent, forked by this
//                                   process, ends at once); its pid to P
//   {"do":"ignore","signal":S}      ignore signal S ("TERM", "HUP", "INT"); what it spawns
//                                   later ignores it too
//   {"do":"kill_group","signal":S}  send S to this process's group, as `kill 0` tidies
//                                   workers
//   {"do":"leave_group"}            move this process out of the process group it
//                                   started in, into a new group of a forked child
//                                   (which ends with this process)
//   {"do":"exec","path":P}          become P, which runs the rest of the script
//   {"do":"activation_pipe","suffix":S,"answer":A}  serve the activation pipe
//                                   "TovikPellacor.Activation.S", answering "ok", "false",
//                                   "garbage", "nothing" or "close"; later hellos name it
//   {"do":"window","kind":K,"id_file":P?}  show an X11 window of this process:
//                                   "normal", "minimized" or "dialog" (only an owned
//                                   dialog shows); its id to P
// After the last step the tool exits with code 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "tests/support/activation_pipe_server.h"
#include "tests/support/x11_probe.h"

extern char** environ;

namespace {

using tovik::json::Json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test tool: %s\n", what.c_str());
  std::exit(3);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void write_atomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  std::ofstream(temp, std::ios::binary) << text;
  std::filesystem::rename(temp, path);
}

struct Tool {
  std::vector<std::string> argv;
  Json script;
  size_t next = 0;  // index of the next step
  int fd = -1;
  std::unique_ptr<tovik::test::ActivationPipeServer> activation;
  std::unique_ptr<tovik::test::X11Client> display;

  std::string launch_id() const {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--tovik-launch-id") return argv[i + 1];
    }
    return "";
  }

  static int connect_agent() {
    const std::string path = env_or_empty("TOVIK_AGENT_PIPE");
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) die("pipe path too long");
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("connect " + path);
    return s;
  }

  void send_text(const std::string& text) {
    if (fd < 0) fd = connect_agent();
    // A broken pipe is the agent's business here, not a reason to stop.
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  Json hello(const Json& step, pid_t pid) const {
    Json h = Json::object();
    h["type"] = "hello";
    h["protocol"] = "tovik-agent/1";
    h["module_id"] = step.value("module_id", "");
    h["version"] = step.value("version", "");
    h["launch_id"] = launch_id();
    h["pid"] = pid;
    h["activation_pipe"] = activation ? Json(activation->path().string()) : Json();
    if (step.contains("set")) {
      for (const auto& [k, v] : step["set"].items()) h[k] = v;
    }
    if (step.contains("remove")) {
      for (const auto& k : step["remove"]) h.erase(k.get<std::string>());
    }
    if (step.value("form", "object") != "array") return h;
    Json array = Json::array();
    for (const char* k : {"type", "protocol", "module_id", "version", "launch_id", "pid", "activation_pipe"}) {
      if (h.contains(k)) array.push_back(h[k]);
    }
    return array;
  }

  // A message with the tool's pid unless the step says "pid": false.
  Json message(const Json& step, const char* type) const {
    Json m = {{"type", type}};
    if (step.value("pid", true)) m["pid"] = ::getpid();
    return m;
  }

  // Descriptors open in this process, without the one its own listing used.
  static Json open_descriptors() {
    std::vector<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      listed.push_back(std::stoi(entry.path().filename().string()));
    }
    Json open = Json::array();
    for (int fd : listed) {
      if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    }
    return open;
  }

  void dump(const std::string& path) const {
    Json env = Json::object();
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      const size_t eq = var.find('=');
      env[var.substr(0, eq)] = eq == std::string::npos ? "" : var.substr(eq + 1);
    }
    write_atomically(path, tovik::json::canonical(Json{{"argv", argv},
                                                       {"cwd", std::filesystem::current_path().string()},
                                                       {"env", env},
                                                       {"fds", open_descriptors()}}));
  }

  void run_step(const Json& step) {
    const std::string what = step.value("do", "");
    if (what == "dump") {
      dump(step.at("path"));
    } else if (what == "connect") {
      if (fd < 0) fd = connect_agent();
    } else if (what == "hello") {
      send_text(tovik::json::canonical(hello(step, ::getpid())) + "\n");
    } else if (what == "heartbeat") {
      send_text(tovik::json::canonical(message(step, "heartbeat")) + "\n");
    } else if (what == "event") {
      Json m = message(step, "diagnostic_event");
      m["event"] = step.value("event", Json());
      send_text(tovik::json::canonical(m) + "\n");
    } else if (what == "close") {
      send_text(tovik::json::canonical(message(step, "close")) + "\n");
    } else if (what == "send") {
      send_text(step.at("text"));
    } else if (what == "disconnect") {
      if (fd >= 0) ::close(fd);
      fd = -1;
    } else if (what == "wait_file") {
      // A test that never writes the file has failed; the tool ends then.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(step.at("path").get<std::string>())) {
        if (std::chrono::steady_clock::now() > deadline) die("wait_file: no file within 60 seconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (what == "mark") {
      write_atomically(step.at("path"), "");
    } else if (what == "sleep") {
      const int ms = step.value("ms", -1);
      if (ms < 0) {
        for (;;) ::pause();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (what == "exit") {
      std::fflush(nullptr);
      ::_exit(step.value("code", 0));
    } else if (what == "child_hello") {
      const pid_t parent = ::getpid();
      if (::fork() == 0) {
        int s = connect_agent();
        const std::string line = tovik::json::canonical(hello(step, parent)) + "\n";
        (void)!::send(s, line.data(), line.size(), MSG_NOSIGNAL);
        for (;;) ::pause();
      }
    } else if (what == "spawn") {
      const bool own_session = step.value("setsid", false);
      const bool detach = step.value("detach", false);
      // The descendant says its pid once it is what it was asked to be (in
      // its session, its parent gone), and this process names it before its
      // next step, so a test that reads the id finds it in place even when
      // the next step ends the tool at once.
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        if (own_session && ::setsid() < 0) ::_exit(3);
        if (detach && ::fork() != 0) ::_exit(0);  // the daemon's parent ends at once
        const pid_t self = ::getpid();
        if (::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(3);
        ::close(ready[1]);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      pid_t spawned = 0;
      if (::read(ready[0], &spawned, sizeof spawned) != sizeof spawned) die("spawn");
      ::close(ready[0]);
      if (detach) ::waitpid(child, nullptr, 0);
      write_atomically(step.at("pid_file"), std::to_string(spawned));
    } else if (what == "ignore" || what == "kill_group") {
      const std::string name = step.at("signal");
      const int signal = name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : name == "INT" ? SIGINT : 0;
      if (signal == 0) die("unknown signal " + name);
      if (what == "ignore") {
        ::signal(signal, SIG_IGN);
      } else if (::kill(0, signal) != 0) {
        die("kill 0");
      }
    } else if (what == "leave_group") {
      const pid_t self = ::getpid();
      const pid_t child = ::fork();
      if (child == 0) {
        // Only a place to move to: it ends with this process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(0);
        for (;;) ::pause();
      }
      // Both sides set the child's group, so it exists before this process joins it.
      if (::setpgid(child, child) != 0 && errno != EACCES) die("setpgid child");
      if (::setpgid(0, child) != 0) die("setpgid");
    } else if (what == "exec") {
      Json rest = Json::array();
      for (size_t i = next; i < script.size(); ++i) rest.push_back(script[i]);
      ::setenv("TOVIK_TEST_TOOL_SCRIPT", tovik::json::canonical(rest).c_str(), 1);
      const std::string path = step.at("path");
      std::vector<char*> args;
      std::vector<std::string> copy = argv;
      copy[0] = path;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(path.c_str(), args.data());
      die("exec " + path);
    } else if (what == "activation_pipe") {
      auto behaviour = tovik::test::ActivationBehaviour::parse(step.value("answer", ""));
      if (!behaviour) die("unknown activation answer: " + step.value("answer", ""));
      auto server = tovik::test::ActivationPipeServer::start(step.value("suffix", ""), *behaviour);
      if (!server) die(server.error().one_line());
      activation = std::move(*server);
    } else if (what == "window") {
      auto kind = tovik::test::parse_test_window_kind(step.value("kind", ""));
      if (!kind) die("unknown window kind: " + step.value("kind", ""));
      if (!display) {
        auto client = tovik::test::X11Client::connect();
        if (!client) die(client.error().one_line());
        display = std::move(*client);
      }
      auto window = display->show_window(*kind, static_cast<uint32_t>(::getpid()), "test tool");
      if (!window) die(window.error().one_line());
      if (step.contains("id_file")) write_atomically(step.at("id_file"), std::to_string(*window));
    } else {
      die("unknown step: " + what);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Tool tool;
  tool.argv.assign(argv, argv + argc);
  std::string text = env_or_empty("TOVIK_TEST_TOOL_SCRIPT");
  if (text.empty()) {
    const std::string dir = env_or_empty("TOVIK_DATA_DIRECTORY");
    std::ifstream in(std::filesystem::path(dir) / "test-tool-script.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  auto script = tovik::json::parse(text.empty() ? "[]" : text);
  if (!script || !script->is_array()) die("bad script: " + text);
  tool.script = std::move(*script);
  while (tool.next < tool.script.size()) {
    const Json step = tool.script[tool.next++];
    tool.run_step(step);
  }
  return 0;
}
