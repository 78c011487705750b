// A detached start: the program outlives its starter, holds nothing of it
// and leaves it no child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "platform/detached_process.h"
#include "tests/support/agent_process.h"
#include "tests/support/expect.h"
#include "tests/support/wait.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Field `index` (from 1, as proc(5) counts) of /proc/PID/stat.
std::string stat_field(pid_t pid, int index) {
  const std::string stat = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 > stat.size()) return "";  // gone meanwhile
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field; ++i) {
  }
  return field;
}

// Processes whose parent is this one, zombies included.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (stat_field(pid, 4) == std::to_string(::getpid())) found.push_back(pid);
  }
  return found;
}

std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST(StartDetached, TheProgramHoldsNothingOfOursAndIsNoChildOfOurs) {
  test::AgentWorld world;
  const fs::path dump = world.root() / "dump.json";
  test::ScopedEnv script("TOVIK_TEST_TOOL_SCRIPT",
                         json::write(Json::array({{{"do", "dump"}, {"path", dump.string()}}, {{"do", "sleep"}}})));
  // Descriptors a careless start would hand on: one opened without
  // close-on-exec, and standard streams that are not /dev/null.
  const int bait = ::open((world.root()).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(bait, 0);
  int streams[2];
  ASSERT_EQ(::pipe(streams), 0);
  const int saved_out = ::dup(1);
  ASSERT_EQ(::dup2(streams[1], 1), 1);
  // The desktop ignores SIGPIPE; the program starts with the defaults.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);

  const Status started = start_detached(TOVIK_TEST_TOOL_BINARY, {"--flag", "two words"});
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_EQ(::dup2(saved_out, 1), 1);
  ASSERT_TRUE(started) << started.error().one_line();
  // The first child is collected before the call returns; the program is
  // nobody's here.
  EXPECT_TRUE(own_children().empty());

  ASSERT_TRUE(test::eventually([&] { return fs::exists(dump); }));
  auto seen = json::parse(test::read_file(dump));
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["argv"], Json::array({TOVIK_TEST_TOOL_BINARY, "--flag", "two words"}));
  EXPECT_EQ((*seen)["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ((*seen)["cwd"], fs::current_path().string());
  EXPECT_EQ((*seen)["env"].value("XDG_RUNTIME_DIR", ""), world.runtime().string());

  const std::vector<pid_t> found = world.processes();
  ASSERT_EQ(found.size(), 1u);
  const pid_t program = found[0];
  for (int fd : {0, 1, 2}) EXPECT_EQ(link_of(program, fd), "/dev/null") << fd;
  EXPECT_NE(stat_field(program, 4), std::to_string(::getpid()));   // parent
  EXPECT_NE(stat_field(program, 6), std::to_string(::getsid(0)));  // session
  EXPECT_EQ(stat_field(program, 7), "0");                          // no terminal
  EXPECT_NE(test::read_proc_file("/proc/" + std::to_string(program) + "/status").find("SigIgn:\t0000000000000000"),
            std::string::npos);

  ::close(bait);
  ::close(streams[0]);
  ::close(streams[1]);
  ::close(saved_out);
  ::kill(program, SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(program); }));
}

TEST(StartDetached, AFailedExecIsTheSystemsErrorAlone) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  const struct {
    fs::path program;
    std::string chain;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "not-executable", "Permission denied (os error 13)"},
      {dir.path(), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(test::chain_of(start_detached(c.program, {})), c.chain);
    EXPECT_TRUE(own_children().empty());
  }
}

}  // namespace
}  // namespace tovik::platform
