// Two measurements of a tool launch, each against a reference in the same
// run:
//  - from the launch request to the tool's accepted hello, for the test
//    tool, against a plain fork/exec of the same binary that says the same
//    hello over a socket; prints the added cost;
//  - hashing a 100 MiB executable, against `openssl dgst -sha256` on the
//    same file (target: within 10%).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "bench/bench_agent.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "storage/file_digest.h"
#include "tests/support/control_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovik::json::Json;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. Needs at least one sample; with an even
// count it picks the upper of the middle two, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A failed exchange becomes an empty string, which matches none of the texts the callers search
// for, so polling loops simply try again.
std::string exchange(const std::string& request) {
  auto reply = tovik::test::control_exchange(request + "\n");
  return reply ? *reply : "";
}

// The temporary stream closes at the end of the statement, so the file is fully written when this
// returns.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The pointer arrays refer to strings in argv_text and env_text, so both vectors must stay
// unchanged until posix_spawn has returned. There is no PATH search: args[0] has to be a path.
// Returns -1 when the start fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = tovik::platform::environment_with(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The hello as the agent would accept it: one launch, one healthy entry.
double agent_launch(const fs::path& dir, const std::string& tool, const std::string& sha, int i) {
  // A separate id per round gives each launch its own folder, so a stop file from an earlier round
  // can't end a later tool early.
  const std::string id = "bench-" + std::to_string(i);
  const fs::path data = dir / id;
  fs::create_directories(data);
  const fs::path stop = data / "stop";
  // Written before the request, so the script is in place when the tool starts. The wait for the
  // stop file keeps the tool running until its healthy state has been seen.
  write_text(data / "test-tool-script.json",
             tovik::json::canonical(Json::array({{{"do", "hello"}, {"module_id", "bench"}, {"version", "1"}},
                                                 {{"do", "wait_file"}, {"path", stop.string()}},
                                                 {{"do", "close"}}})));
  const Json request = {
      {"type", "launch"},   {"launch_id", id},          {"module_id", "bench"},     {"version", "1"},
      {"executable", tool}, {"executable_sha256", sha}, {"single_instance", false}, {"data_directory", data.string()}};
  // Folder and script are made before the clock starts; only the request and what follows it are
  // measured.
  const auto start = Clock::now();
  const std::string reply = exchange(tovik::json::canonical(request));
  if (reply.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "launch failed: %s\n", reply.c_str());
    std::exit(1);
  }
  // Polls without sleeping, since a pause here would count towards the measured time.
  while (exchange("{\"type\":\"running_status\"}").find("\"healthy\":true") == std::string::npos) {
  }
  const double took = micros_since(start);
  write_text(stop, "");
  // The next round looks for any healthy entry, so this one must have left the list first, or that
  // round would end at once on the old tool. The time is already taken, so sleeping costs nothing.
  while (exchange("{\"type\":\"running_status\"}").find("\"items\":[]") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return took;
}

// The same program started by hand, saying the same hello to a socket.
double plain_launch(const std::string& tool, int i) {
  const std::string name = "Bench.Plain." + std::to_string(i);
  // The listener has to exist before the tool is spawned, since the tool gets its path through the
  // environment and connects to it.
  auto listener = tovik::platform::PipeListener::create(name);
  if (!listener) std::exit(1);
  // No wait step here: only one hello is needed, and the process is waited for below.
  const std::string script =
      tovik::json::canonical(Json::array({{{"do", "hello"}, {"module_id", "bench"}, {"version", "1"}}}));
  const auto start = Clock::now();
  const pid_t pid = spawn({tool, "--tovik-launch-id", "plain"},
                          {{"TOVIK_AGENT_PIPE", listener->path().string()}, {"TOVIK_TEST_TOOL_SCRIPT", script}});
  auto stream = listener->accept();
  std::string line;
  char c;
  while (stream) {
    // Reads single bytes up to the line feed, so the clock stops on one complete hello line.
    // Reaping the process comes after that and is not counted.
    auto n = stream->read_some(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  const double took = micros_since(start);
  waitpid(pid, nullptr, 0);
  return took;
}

// Keeps the shortest run, because other load on the machine can only make a run longer.
double best_seconds(int runs, const std::function<void()>& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  tovik::bench::BenchAgent agent;
  if (!agent.start()) return 1;
  const fs::path& dir = agent.dir();
  const std::string tool = fs::canonical(TOVIK_TEST_TOOL_BINARY).string();
  const std::string sha = *tovik::storage::sha256_file_hex(tool);

  std::vector<double> through_agent, plain;
  // The two kinds of launch alternate, so a slow spell of the machine falls on both medians rather
  // than on one.
  for (int i = 0; i < rounds; ++i) {
    through_agent.push_back(agent_launch(dir, tool, sha, i));
    plain.push_back(plain_launch(tool, i));
  }
  const double a = median(through_agent), p = median(plain);
  // Measured apart from the launches, to show how much of the added time is hashing. The factor
  // 1e6 turns seconds into microseconds.
  const double hashing = best_seconds(20, [&] { (void)tovik::storage::sha256_file_hex(tool); }) * 1e6;
  std::printf(
      "launch to accepted hello, %d rounds: agent median %.0f us, plain fork/exec median %.0f us, added %.0f us, "
      "of which %.0f us hash the %.1f MiB tool\n",
      rounds, a, p, a - p, hashing, static_cast<double>(fs::file_size(tool)) / (1 << 20));
  // Stopped before the large hashing runs so that it takes no processor time from them. Its folder
  // remains until the agent object is destroyed, so dir can still be used below.
  agent.stop();

  // 100 MiB of random bytes, hashed by us and by openssl.
  const fs::path big = dir / "big.bin";
  {
    // 2^17 words of 8 bytes make 1 MiB, written 100 times. The fixed seed gives the same bytes in
    // each run, and the enclosing block closes the file before it is hashed.
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(42);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 100; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::string ours;
  const double ours_s = best_seconds(5, [&] { ours = *tovik::storage::sha256_file_hex(big); });
  // With -r openssl prints the digest first and the file name after it, so reading one word from
  // the output gives just the digest. Its time includes starting the shell and the process.
  const std::string command = "openssl dgst -sha256 -r " + big.string() + " > " + (dir / "openssl.txt").string();
  const double openssl_s = best_seconds(5, [&] {
    if (std::system(command.c_str()) != 0) std::exit(1);
  });
  std::ifstream in(dir / "openssl.txt");
  std::string theirs;
  in >> theirs;
  std::printf("sha256 of 100 MiB: ours %.0f ms (%.2f GB/s), openssl dgst %.0f ms, ratio %.3f (target <= 1.10)%s\n",
              ours_s * 1e3, 100.0 * (1 << 20) / ours_s / 1e9, openssl_s * 1e3, ours_s / openssl_s,
              ours == theirs ? "" : " DIGESTS DIFFER");
  // Only differing digests fail the run; a missed target ratio shows in the printed line alone.
  return ours == theirs ? 0 : 1;
}
