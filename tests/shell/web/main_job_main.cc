// The main job's tests run as an installation runs: this program and
// TovikAgent side by side in a folder of their own, where the test writes
// the deployment.json of its local server. The desktop then finds all
// three as it finds them installed: the deployment beside the running
// program, the agent beside it too, and the agent its CA file beside
// itself.
//
// Started from the build, the program places a link (or copy) of itself
// and of the agent in a temporary folder, runs that copy with the same
// arguments and gives its exit code. Afterwards nothing started from the
// folder may still run: what does is ended, by its id, and named.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef TOVIK_WEB_SCREEN
#error "TOVIK_WEB_SCREEN is the test display's WIDTHxHEIGHTxDEPTH"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPlaced[] = "TOVIK_TEST_PLACED_BESIDE_AGENT";

// A hard link where the file system allows one, else a copy.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

int run_placed(int argc, char** argv) {
  auto self = tovik::platform::process_image_path(tovik::platform::current_process_id());
  if (!self) {
    std::fprintf(stderr, "cannot find this program: %s\n", self.error().one_line().c_str());
    return 1;
  }
  tovik::test::TempDir dir;
  const fs::path folder = dir / "Tovik Pellacor";
  fs::create_directories(folder);
  place(*self, folder / "TovikPellacor");
  place(TOVIK_AGENT_BINARY, folder / "TovikAgent");

  std::vector<std::string> args = {(folder / "TovikPellacor").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  tovik::test::Subprocess::Options options;
  options.env.emplace(kPlaced, "1");
  auto child = tovik::test::Subprocess::start(args, options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), child.error().one_line().c_str());
    return 1;
  }
  std::optional<int> code;
  while (!(code = child->wait(24h))) {
  }
  int result = *code < 0 ? 1 : *code;
  for (pid_t pid : tovik::test::programs_running_from(folder)) {
    std::fprintf(stderr, "still running from the program folder: process %d, ended\n", static_cast<int>(pid));
    ::kill(pid, SIGKILL);
    result = result == 0 ? 1 : result;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kPlaced)) return run_placed(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tovik::test::ShellEnvironment(TOVIK_WEB_SCREEN));
  return RUN_ALL_TESTS();
}
