// ./scripts/run on a machine without a display: the local server and the
// window start on a private display, the screenshot of the sign-in screen
// appears and its path is printed, and the page it shows signs in with the
// account the server printed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t big_endian(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The first value of "<label>: <value>" in the log, up to two spaces.
std::string log_value(const std::string& log, const std::string& label) {
  std::smatch m;
  const std::regex line("(^|\n)" + label + ": ([^ \n]+)");
  return std::regex_search(log, m, line) ? m[2].str() : std::string();
}

int run_tool(const std::vector<std::string>& argv, const std::string& display) {
  test::Subprocess::Options options;
  options.env["DISPLAY"] = display;
  auto process = test::Subprocess::start(argv, options);
  if (!process) return -1;
  auto code = process->wait(20s);
  return code ? *code : -1;
}

TEST(RunScript, WithoutDisplayWritesTheSignInScreenshot) {
  test::TempDir dir;
  const fs::path run = dir / "run";
  const fs::path shot = fs::path(TOVIK_SCREENSHOT_DIR) / "run-script-signin.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  test::Subprocess::Options options;
  options.env = {{"DISPLAY", ""},
                 {"TOVIK_RUN_SKIP_BUILD", "1"},
                 {"TOVIK_RUN_FOLDER", run.string()},
                 {"TOVIK_RUN_SCREENSHOT", shot.string()},
                 {"LOCALAPPDATA", (dir / "lad").string()},
                 {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  options.pipe_stdout = true;
  options.stderr_file = dir / "stderr.txt";
  auto script = test::Subprocess::start({"/bin/bash", std::string(TOVIK_SOURCE_DIR) + "/scripts/run"}, options);
  ASSERT_TRUE(script) << script.error().one_line();

  auto line = script->read_stdout_line(180s);
  ASSERT_TRUE(line) << read(dir / "stderr.txt");
  EXPECT_EQ(*line, "screenshot: " + shot.string());
  const std::string png = read(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(big_endian(png, 16), 1280u);
  EXPECT_EQ(big_endian(png, 20), 800u);

  // The server's first start told the account; the page on the screen is
  // the sign-in form, its e-mail field focused: typed into, it signs in.
  const std::string log = read(run / "local-server.log");
  const std::string email = log_value(log, "account");
  const std::string password = log_value(log, "password");
  ASSERT_EQ(email, "demo@tovik-pellacor.example") << log;
  ASSERT_EQ(password.size(), 16u) << log;
  const std::string display = ":" + read(run / "display").substr(0, read(run / "display").find('\n'));
  // Enter in the empty password field moves the focus there.
  EXPECT_EQ(run_tool({"/usr/bin/xdotool", "type", "--delay", "20", email}, display), 0);
  EXPECT_EQ(run_tool({"/usr/bin/xdotool", "key", "Return"}, display), 0);
  EXPECT_EQ(run_tool({"/usr/bin/xdotool", "type", "--delay", "20", password}, display), 0);
  EXPECT_EQ(run_tool({"/usr/bin/xdotool", "key", "Return"}, display), 0);
  EXPECT_TRUE(test::eventually(
      [&] { return read(run / "local-server.log").find("signed in: " + email) != std::string::npos; }, 60s))
      << read(run / "local-server.log");
  // Signed in, the page loads the catalogue, which starts the agent found
  // beside the program.
  EXPECT_TRUE(test::eventually([&] { return test::programs_running_from(run).size() >= 2; }, 60s));
  const fs::path after = fs::path(TOVIK_SCREENSHOT_DIR) / "run-script-signed-in.png";
  EXPECT_EQ(run_tool({"/usr/bin/import", "-window", "root", after.string()}, display), 0);

  // Ctrl-C ends the window, the agent, the server and the private display.
  ::kill(script->pid(), SIGINT);
  auto code = script->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 130);
  EXPECT_TRUE(test::eventually([&] { return test::programs_running_from(run).empty(); }, 20s))
      << test::programs_running_from(run).size() << " left";
}

}  // namespace
}  // namespace tovik
