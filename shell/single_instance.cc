/*
 * Decides whether this start becomes the running program or hands its arguments to the one that
 * is. claim returns an object owning the lock and the listener, or sends one JSON line and returns
 * null. serve then starts a thread that takes one peer at a time, reads its line and posts the
 * activation to the window's thread. The destructor wakes that thread by connecting to its own
 * pipe.
 */
#include "shell/single_instance.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "shell/main_thread.h"

namespace tovik::shell {

namespace {

// 100 tries with a pause of 20 ms after each make up the two seconds a start keeps trying.
constexpr int kAttempts = 100;
constexpr auto kPause = std::chrono::milliseconds(20);
// A later start writes its line at once; a peer that does not is dropped.
constexpr auto kLineWait = std::chrono::seconds(2);
constexpr size_t kLineLimit = size_t{64} * 1024;

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};
constexpr auto json_record(std::type_identity<SecondStart>) {
  using namespace json;
  return record<SecondStart>("SecondStart", field("args", &SecondStart::args, kDefault),
                             field("cwd", &SecondStart::cwd, kDefault));
}

bool nobody_listening(const Error& error) {
  return error.has_code(std::errc::no_such_file_or_directory) || error.has_code(std::errc::connection_refused) ||
         error.has_code(std::errc::resource_unavailable_try_again);
}

// One deadline covers all the reads, so a slow peer cannot extend it piece by piece. End of stream
// or an error before the newline gives none.
std::optional<std::string> read_line(platform::PipeStream& stream) {
  stream.set_read_deadline(std::chrono::steady_clock::now() + kLineWait);
  std::string line;
  char buffer[4096];
  while (line.size() <= kLineLimit) {
    auto n = stream.read_some(buffer, sizeof(buffer));
    if (!n || *n == 0) return std::nullopt;
    line.append(buffer, *n);
    const size_t end = line.find('\n');
    if (end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

// JSON escapes newlines inside strings, so the one added here is the first raw newline the reader
// meets.
std::string second_start_line(const std::vector<std::string>& args, std::string_view working_dir) {
  return json::write(SecondStart{args, std::string(working_dir)}) + "\n";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::vector<std::string>& args) {
  std::error_code ec;
  // A working folder that cannot be read is sent as an empty string; it does not stop the start.
  const std::string cwd = std::filesystem::current_path(ec).string();
  const std::string line = second_start_line(args, cwd);
  std::optional<Error> last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto lock = platform::InstanceLock::acquire(kDesktopInstanceMutex);
    TOVIK_TRY(lock);
    if (*lock) {
      auto listener = platform::PipeListener::create(kDesktopPipeName);
      TOVIK_TRY(listener);
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(**lock), std::move(*listener)));
    }
    auto stream = platform::connect_pipe(kDesktopPipeName);
    if (stream) {
      TOVIK_TRY(stream->write_all(line).context("tell the running Tovik Pellacor"));
      return std::unique_ptr<SingleInstance>();
    }
    if (!nobody_listening(stream.error())) return std::move(stream).error().context("reach the running Tovik Pellacor");
    // Each turn that reaches the pause sets `last`, so it holds a value after the loop.
    last = std::move(stream).error();
    std::this_thread::sleep_for(kPause);
  }
  return std::move(*last).context("Tovik Pellacor is running but does not answer");
}

SingleInstance::~SingleInstance() {
  if (!thread_.joinable()) return;
  // Set before connecting, so the accept that this wakes sees the flag and the loop returns.
  stopping_ = true;
  // The listener waits in accept: one connection of our own wakes it.
  if (platform::connect_pipe(kDesktopPipeName)) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// activate_ is stored before the thread starts and must not change afterwards, as the thread reads
// it without a lock.
Status SingleInstance::serve(Activation activate) {
  activate_ = std::move(activate);
  try {
    thread_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    return system_error(e.code()).context("start the second-start listener");
  }
  return {};
}

void SingleInstance::accept_loop() {
  for (;;) {
    auto stream = listener_.accept();
    // A listener that fails to accept cannot serve again; later starts
    // then report that this one does not answer.
    if (stopping_ || !stream) return;
    auto line = read_line(*stream);
    if (!line) continue;
    auto start = json::decode<SecondStart>(*line);
    if (!start) continue;
    // The work carries its own copy of the callback, so it does not refer to this object when it
    // runs.
    post_to_main([activate = activate_, start = std::move(*start)]() mutable {
      activate(std::move(start.args), std::move(start.cwd));
    });
  }
}

}  // namespace tovik::shell
