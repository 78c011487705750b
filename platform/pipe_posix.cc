/*
 * Carries the pipes over Unix-domain stream sockets. A pipe name is mapped to a path in the
 * runtime folder; the server binds that path and listens, a client connects to it, and each side
 * ends up with a PipeStream that owns its descriptor. Reads with a deadline or a watched peer
 * first go through wait_readable, and the listener uses the same wait to give up when a child
 * exits. The device and inode noted after bind decide later whether close may remove the socket
 * file.
 */
#include "platform/pipe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace tovik::platform {

namespace {

// Unescaped this is \\.\pipe\, 9 characters, so \\.\pipe\agent is cut down to agent.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating null has to fit as well: sun_path holds 108 bytes on Linux, so a path of 107
  // bytes passes and one of 108 is refused.
  if (text.size() >= sizeof(addr.sun_path)) {
    return Error("socket path too long: " + text, std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Waits until `fd` is readable, or `also_fd` is, or the deadline passes.
// Gives 0 for fd, 1 for also_fd, -1 for the deadline.
Result<int> wait_readable(int fd, int also_fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Worked out anew in each round, so a signal that interrupts poll does not lengthen the
      // wait. Rounding up turns 0.3 ms into 1 ms; rounding down would give 0 and report the
      // deadline too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past gives -1 even when data is waiting, since poll is not asked.
      if (left.count() <= 0) return -1;
      // The cap keeps the cast to int from overflowing.
      timeout_ms = left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {also_fd, POLLIN, 0}};
    int n = ::poll(fds, also_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno).context("poll");
    }
    if (n == 0) return -1;
    // The order matters when both are ready: fd wins, so data or a connection that came before the
    // exit is still taken. Hang-ups and errors count as readable too, and the call that follows
    // reports them.
    if (fds[0].revents) return 0;
    if (also_fd >= 0 && fds[1].revents) return 1;
  }
}

}  // namespace

Result<std::filesystem::path> pipe_socket_path(std::string_view pipe_name) {
  std::string_view name = pipe_name;
  if (name.starts_with(kPipePrefix)) name.remove_prefix(kPipePrefix.size());
  // Checked after the prefix is gone, so \\.\pipe\a\b is refused for its inner backslash. A slash
  // or ".." could lead out of the runtime folder, and an embedded null would cut the path short in
  // the system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Error("invalid pipe name: " + std::string(pipe_name));
  }
  auto dir = runtime_dir();
  TOVIK_TRY(dir);
  std::filesystem::path path = *dir / std::string(name);
  // Built only to check the length; callers form the address again from the returned path.
  auto addr = socket_address(path);
  TOVIK_TRY(addr);
  return path;
}

// --- PipeStream ---

Result<size_t> PipeStream::read_some(char* buffer, size_t size) {
  if (!fd_) return errno_error(EBADF);
  for (;;) {
    int flags = 0;
    if (deadline_ || peer_exit_fd_ >= 0) {
      auto ready = wait_readable(fd_.get(), peer_exit_fd_, deadline_);
      TOVIK_TRY(ready);
      if (*ready < 0) return Error("receive timed out", std::make_error_code(std::errc::timed_out));
      // The peer has exited: what it wrote before is still read, then the
      // data ends.
      if (*ready == 1) flags = MSG_DONTWAIT;
    }
    ssize_t n = ::recv(fd_.get(), buffer, size, flags);
    // Example: the peer writes 10 bytes and exits while a process it forked keeps the socket open.
    // The first wait gives 0 and recv returns the 10 bytes; the next gives 1, and the non-blocking
    // recv finds nothing, which is the end of the data.
    if (n < 0 && flags && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A peer that vanished mid-stream is the end of its data, as a broken
    // pipe is on Windows.
    if (errno == ECONNRESET) return size_t{0};
    return errno_error(errno);
  }
}

// A negative handle leaves the watching off.
void PipeStream::end_with(const ChildProcess& peer) { peer_exit_fd_ = static_cast<int>(peer.wait_handle()); }

Status PipeStream::write_all(std::string_view bytes) {
  if (!fd_) return errno_error(EBADF);
  while (!bytes.empty()) {
    // send may take only part: if 65536 of 100000 bytes go out, the next round sends the remaining
    // 34464. Empty input succeeds without a call.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status PipeStream::close_write() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return errno_error(errno);
  return {};
}

Result<PeerCredentials> PipeStream::peer_credentials() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return errno_error(errno).context("read the peer's credentials");
  }
  return PeerCredentials{static_cast<uint32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

// --- PipeListener ---

PipeListener::~PipeListener() { close(); }

// close() goes by fd_ alone, so the moved-from listener, its descriptor handed over, leaves the
// socket file to the new owner.
PipeListener::PipeListener(PipeListener&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      file_device_(other.file_device_),
      file_inode_(other.file_inode_) {}

PipeListener& PipeListener::operator=(PipeListener&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: path_, device and inode still describe the old
    // socket file here. Without the self-check above, this would shut down the very listener being
    // assigned.
    close();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    file_device_ = other.file_device_;
    file_inode_ = other.file_inode_;
  }
  return *this;
}

void PipeListener::close() {
  if (!fd_) return;
  // A later server of the name may have replaced the file; that one stays.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link put at the path is not followed.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == file_device_ &&
      st.st_ino == file_inode_) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

Result<PipeListener> PipeListener::create(std::string_view pipe_name) {
  auto path = pipe_socket_path(pipe_name);
  TOVIK_TRY(path);
  auto addr = socket_address(*path);
  TOVIK_TRY(addr);

  PipeListener listener;
  listener.fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd_) return errno_error(errno).context("create socket " + path->string());
  // The caller owns the name, so whatever file is there is left over from a
  // server that died without cleaning up.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return errno_error(errno).context("remove stale socket " + path->string());
  }
  if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return errno_error(errno).context("bind " + path->string());
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    // path_ is still empty, so the listener's destructor would not remove the file; it is done by
    // hand, with errno saved because unlink may change it.
    const int err = errno;
    ::unlink(path->c_str());
    return errno_error(err).context("stat " + path->string());
  }
  // Once these are set, the destructor removes the file, so a failure of chmod or listen leaves
  // none behind.
  listener.path_ = *path;
  listener.file_device_ = st.st_dev;
  listener.file_inode_ = st.st_ino;
  // The folder is private already; the file mode keeps the socket private
  // even where the folder's mode is not checked.
  if (::chmod(path->c_str(), 0600) != 0) return errno_error(errno).context("chmod " + path->string());
  // Listening comes after chmod because connects are refused until then: no client gets in before
  // the mode is 0600.
  if (::listen(listener.fd_.get(), 16) != 0) return errno_error(errno).context("listen " + path->string());
  return listener;
}

Result<std::optional<PipeStream>> PipeListener::accept_from(int also_fd) {
  const uid_t self = ::geteuid();
  for (;;) {
    if (also_fd >= 0) {
      // A child that connects and exits at once is still served, as the queued connection is
      // reported ahead of the exit.
      auto ready = wait_readable(fd_.get(), also_fd, std::nullopt);
      TOVIK_TRY(ready);
      if (*ready == 1) return std::optional<PipeStream>();
    }
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An aborted connection concerns one client only, so the server goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno_error(errno).context("accept on " + path_.string());
    }
    PipeStream stream(fd);
    auto cred = stream.peer_credentials();
    // Each `continue` from here destroys `stream` and so closes the refused connection. Unreadable
    // credentials count as a refusal.
    if (!cred) continue;
    if (cred->uid != self && cred->uid != 0) continue;  // another user: refused
    return std::optional<PipeStream>(std::move(stream));
  }
}

Result<PipeStream> PipeListener::accept() {
  auto stream = accept_from(-1);
  TOVIK_TRY(stream);
  // The inner optional is always filled here: accept_from gives none only when it has a second
  // descriptor to watch.
  return std::move(**stream);
}

Result<std::optional<PipeStream>> PipeListener::accept_unless_exited(const ChildProcess& child) {
  // A negative handle would mean "nothing to watch" to accept_from, which could then wait for
  // ever.
  if (child.wait_handle() < 0) return std::optional<PipeStream>();
  return accept_from(static_cast<int>(child.wait_handle()));
}

Result<PipeStream> connect_pipe(std::string_view pipe_name) {
  auto path = pipe_socket_path(pipe_name);
  TOVIK_TRY(path);
  auto addr = socket_address(*path);
  TOVIK_TRY(addr);
  PipeStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return errno_error(errno).context("create socket");
  for (;;) {
    if (::connect(stream.fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) return stream;
    // An interrupted connect goes on in the background.
    if (errno == EINTR) continue;
    // A retry after an interruption may find the connection already made.
    if (errno == EISCONN) return stream;
    return errno_error(errno).context("connect " + path->string());
  }
}

Result<PipeStream> connect_pipe_path(const std::filesystem::path& socket_path, std::chrono::milliseconds busy_wait) {
  auto addr = socket_address(socket_path);
  TOVIK_TRY(addr);
  PipeStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return errno_error(errno);
  // A blocking connect to a full backlog waits for room as long as the send
  // time-out allows, then fails with EAGAIN (0 would mean for ever).
  const auto ms = std::max<std::chrono::milliseconds::rep>(busy_wait.count(), 1);
  // Example: 2500 ms becomes 2 s and 500000 µs; a wait of 0 or less becomes 1 ms.
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (::setsockopt(stream.fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return errno_error(errno);
  for (;;) {
    if (::connect(stream.fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    return errno_error(errno);
  }
  // Later writes block as on any other pipe.
  const timeval none{};
  if (::setsockopt(stream.fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return errno_error(errno);
  return stream;
}

// Holds for the whole process and survives exec, so a started program begins with SIGPIPE ignored
// unless it is reset.
void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tovik::platform
