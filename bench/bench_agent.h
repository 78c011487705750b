// A TovikAgent of a benchmark's own: a fresh temporary folder for its
// LOCALAPPDATA and runtime folder (set in this process's environment, so
// the control clients here reach its pipe), a platform that never answers,
// and the agent answering pings before `start` returns.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tovik::bench {

class BenchAgent {
 public:
  BenchAgent() = default;
  ~BenchAgent();
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  // False, with the reason on stderr, where the folder could not be made or
  // the agent did not answer within 10 seconds.
  bool start();
  // Ends the agent and waits for it; the folder stays until destruction.
  void stop();

  // Holds "run" (XDG_RUNTIME_DIR) and "lad" (LOCALAPPDATA).
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace tovik::bench
