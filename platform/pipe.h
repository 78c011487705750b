// Local pipes between the programs of one user.
//
// Windows: named pipes "\\.\pipe\NAME" with a DACL for SYSTEM,
// Administrators and the user, remote clients rejected.
// POSIX: Unix-domain stream sockets "<runtime_dir()>/NAME". The runtime
// folder is 0700 and every socket file 0600; on top of that each accepted
// peer's credentials (SO_PEERCRED) must name this user or root, so a socket
// reached through some other path still serves nobody else.
//
// Every descriptor is close-on-exec: a tool the agent starts inherits none
// of the agent's pipes or locks. Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace tovik::platform {

class ChildProcess;

// The one mapping of a pipe name to where it lives: "\\.\pipe\NAME" (or a
// bare "NAME") becomes "<runtime_dir()>/NAME". NAME must be a single path
// component that fits a socket address.
Result<std::filesystem::path> pipe_socket_path(std::string_view pipe_name);

// Who is on the other end, as the system saw it when the peer connected.
struct PeerCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;
};

// One connected end of a pipe. Move-only; closed by its destructor.
class PipeStream {
 public:
  PipeStream() = default;

  bool is_open() const { return static_cast<bool>(fd_); }

  // Reads what is there, at most `size` bytes; 0 is the end of the data
  // (the peer closed its end, or broke the connection). A read that passes
  // the deadline fails with "receive timed out" (code ETIMEDOUT).
  Result<size_t> read_some(char* buffer, size_t size);
  // Writes every byte; a peer that has gone away gives the system's error
  // (EPIPE), never a signal.
  Status write_all(std::string_view bytes);
  // Bounds every later read of this stream; none: wait for ever.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Later reads give the end of the data once `peer` has exited and nothing
  // it wrote is left unread. On Windows a process the peer starts inherits
  // no pipe, so the pipe breaks when the peer ends; here a process it forked
  // keeps its end open, and this restores that rule. `peer` must outlive
  // the reads.
  void end_with(const ChildProcess& peer);

  // Ends this side's writing: the peer reads the end of the data while this
  // side can still read its answer.
  Status close_write();

  // The peer's process and user as the system recorded them at connect.
  Result<PeerCredentials> peer_credentials() const;

  void close() { fd_.reset(); }

 private:
  friend class PipeListener;
  friend Result<PipeStream> connect_pipe(std::string_view pipe_name);
  friend Result<PipeStream> connect_pipe_path(const std::filesystem::path& socket_path,
                                              std::chrono::milliseconds busy_wait);
  explicit PipeStream(int fd) : fd_(fd) {}

  Fd fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int peer_exit_fd_ = -1;  // not owned
};

// The server end of a pipe name: connections are accepted one at a time.
//
// POSIX: one listening socket serves the name until it is closed; a client
// that connects while the server is busy waits in the backlog instead of
// seeing the pipe busy. A socket file left at the path is removed before
// bind, so the caller must own the name (the agent holds its instance lock
// for every pipe it serves). Closing the listener removes the file, but only
// while it is still the one it bound: a later server of the same name may
// have replaced it.
class PipeListener {
 public:
  PipeListener() = default;
  ~PipeListener();
  PipeListener(PipeListener&& other) noexcept;
  PipeListener& operator=(PipeListener&& other) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  static Result<PipeListener> create(std::string_view pipe_name);

  // Waits for the next peer of this user (or root). Peers of other users are
  // dropped and the wait goes on.
  Result<PipeStream> accept();
  // The same, but gives none as soon as `child` has exited: a server that
  // waits for a process it started never waits for one that is gone.
  Result<std::optional<PipeStream>> accept_unless_exited(const ChildProcess& child);

  const std::filesystem::path& path() const { return path_; }
  void close();

 private:
  // Accepts the next permitted peer; none when `also_fd` (if not -1)
  // becomes readable first.
  Result<std::optional<PipeStream>> accept_from(int also_fd);

  Fd fd_;
  std::filesystem::path path_;
  // The socket file it bound, to know it again.
  uint64_t file_device_ = 0;
  uint64_t file_inode_ = 0;
};

// Connects to a served pipe. Not found (no socket, or a stale one) gives an
// error with code ENOENT or ECONNREFUSED.
Result<PipeStream> connect_pipe(std::string_view pipe_name);

// Connects to a pipe another program serves, by the name that program
// formed: on POSIX the socket's path, since names that cross a process
// boundary are already mapped. Like WaitNamedPipeW then CreateFileW: a pipe
// that does not exist fails at once (ENOENT, or ECONNREFUSED for a stale
// socket); a server whose backlog is full is waited for up to `busy_wait`,
// then EAGAIN. Errors are the system's, without context.
Result<PipeStream> connect_pipe_path(const std::filesystem::path& socket_path, std::chrono::milliseconds busy_wait);

// A program that writes to pipes ignores SIGPIPE once at start: a peer that
// goes away then shows as a write error instead of ending the program.
void ignore_broken_pipe_signal();

}  // namespace tovik::platform
