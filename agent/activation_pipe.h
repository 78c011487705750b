// Asking a running tool to bring its own window forward, over the activation
// pipe it named in its hello. The agent is the client: it writes
// {"type":"activate_existing"} and the tool answers {"ok":true} once its
// window is in front; any other answer is a refusal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::agent {

// Activation pipe names are socket paths the tool formed in the runtime
// folder: "<runtime>/TovikPellacor.Activation." and a suffix of letters,
// digits, ".", "_" and "-" (possibly none), so a name can neither leave the
// folder nor point at anything but an activation pipe.
inline constexpr std::string_view kActivationPipeName = "TovikPellacor.Activation.";
bool is_valid_activation_pipe(std::string_view pipe);

struct ActivationTimes {
  // How long a busy pipe is waited for (WaitNamedPipeW).
  std::chrono::milliseconds pipe_wait{1500};
  // How long the control server waits for the outcome.
  std::chrono::milliseconds answer_wait{2000};
  // How long the exchange waits for the tool's answer. Longer than the
  // server waits, so a slow tool is reported unresponsive by the server;
  // bounded, so a silent tool cannot keep threads alive for ever.
  std::chrono::milliseconds read_timeout{5000};
};

// One exchange, blocking. Fails with "工具激活管道无响应" when the pipe does
// not exist or stays busy, "工具拒绝恢复窗口" when the answer's "ok" is not
// true, or the failure of connecting, writing or reading ("decode pipe
// message" for an answer that is no JSON, "receive timed out" when the tool
// stays silent past `read_timeout`).
Status activate_through_pipe(const std::string& pipe, const ActivationTimes& times);

// Runs the exchange on a detached thread of its own and waits at most
// `answer_wait` for its outcome; when none comes in time (or the thread ends
// without one) the outcome is "工具无响应", and the thread's late outcome is
// dropped. The outer error: the thread could not be started.
Result<Status> activate_on_thread(const std::string& pipe, const ActivationTimes& times);

}  // namespace tovik::agent
