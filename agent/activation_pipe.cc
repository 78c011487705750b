/*
 * Asks a tool over one connection to show its window and turns the outcome into a Status.
 * activate_through_pipe does the blocking exchange; activate_on_thread runs it aside so that its
 * caller waits for a bounded time. Neither checks the name, so is_valid_activation_pipe has to be
 * applied beforehand to a name a tool supplied.
 */
#include "agent/activation_pipe.h"

#include <future>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/pipe.h"
#include "protocol/pipe_message.h"

namespace tovik::agent {

namespace {

bool is_safe_suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool is_valid_activation_pipe(std::string_view pipe) {
  auto runtime = platform::runtime_dir();
  if (!runtime) return false;
  const std::string prefix = (*runtime / std::string(kActivationPipeName)).string();
  if (!pipe.starts_with(prefix)) return false;
  for (char c : pipe.substr(prefix.size())) {
    if (!is_safe_suffix_char(c)) return false;
  }
  return true;
}

Status activate_through_pipe(const std::string& pipe, const ActivationTimes& times) {
  auto stream = platform::connect_pipe_path(pipe, times.pipe_wait);
  if (!stream) {
    const Error& error = stream.error();
    // No socket file, a file nobody listens on and a pipe that stays busy share one message; other
    // errors keep their own.
    if (error.has_code(std::errc::no_such_file_or_directory) || error.has_code(std::errc::connection_refused) ||
        error.has_code(std::errc::resource_unavailable_try_again)) {
      return Error("工具激活管道无响应");
    }
    return std::move(stream).error();
  }
  TOVIK_TRY(protocol::write_pipe_message(*stream, json::Json{{"type", "activate_existing"}}));
  stream->set_read_deadline(std::chrono::steady_clock::now() + times.read_timeout);
  auto answer = protocol::read_pipe_message(*stream);
  TOVIK_TRY(answer);
  const auto ok = answer->is_object() ? answer->find("ok") : answer->end();
  if (ok == answer->end() || *ok != true) return Error("工具拒绝恢复窗口");
  return {};
}

Result<Status> activate_on_thread(const std::string& pipe, const ActivationTimes& times) {
  std::promise<Status> outcome;
  std::future<Status> waiter = outcome.get_future();
  try {
    // The thread owns the pipe name and the promise; nothing else is shared.
    std::thread([pipe, times, outcome = std::move(outcome)]() mutable {
      // An exception leaving a thread's function would end the whole process.
      try {
        outcome.set_value(activate_through_pipe(pipe, times));
      } catch (...) {
        // A failure inside ends only this thread; the waiter sees no outcome.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return system_error(e.code()).context("start the activation thread");
  }
  // This future does not block when destroyed, so giving up returns at once. With the defaults,
  // 1.5 s to connect plus 1 s to answer is already too late.
  if (waiter.wait_for(times.answer_wait) != std::future_status::ready) return Status(Error("工具无响应"));
  // Ready also covers a promise destroyed without a value, for which get() throws.
  try {
    return waiter.get();
  } catch (const std::future_error&) {
    return Status(Error("工具无响应"));
  }
}

}  // namespace tovik::agent
