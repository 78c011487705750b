/*
 * Serves activation requests on a Unix socket and treats them all in one fixed way, chosen by
 * name. start() binds the socket and starts one thread, which polls the stop pipe, the listening
 * socket and the open connections. The destructor wakes that thread through the pipe and joins it
 * before closing what it uses. The recorded requests and the count of client closes are shared
 * with the caller under the mutex; the connections belong to the thread alone.
 */
#include "tests/support/activation_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe.h"

namespace tovik::test {

std::optional<ActivationBehaviour> ActivationBehaviour::parse(std::string_view name) {
  using Kind = ActivationBehaviour::Kind;
  if (name == "ok") return ActivationBehaviour{Kind::kReply, "{\"ok\":true}\n"};
  if (name == "false") return ActivationBehaviour{Kind::kReply, "{\"ok\":false}\n"};
  if (name == "garbage") return ActivationBehaviour{Kind::kReply, "restored!\n"};
  if (name == "nothing") return ActivationBehaviour{Kind::kSilent, ""};
  if (name == "close") return ActivationBehaviour{Kind::kClose, ""};
  return std::nullopt;
}

ActivationPipeServer::~ActivationPipeServer() {
  // Not joinable if start() failed before it made the thread; then there are just descriptors to
  // close.
  if (thread_.joinable()) {
    (void)!::write(stop_write_, "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(listen_fd_);
  }
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
}

Result<std::unique_ptr<ActivationPipeServer>> ActivationPipeServer::start(std::string_view suffix,
                                                                          ActivationBehaviour behaviour) {
  auto path = platform::pipe_socket_path("TovikPellacor.Activation." + std::string(suffix));
  TOVIK_TRY(path);
  // Made before the descriptors, so that the early returns below release them through the
  // destructor.
  std::unique_ptr<ActivationPipeServer> server(new ActivationPipeServer());
  server->behaviour_ = std::move(behaviour);
  server->path_ = *path;
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return errno_error(errno).context("pipe2");
  server->stop_read_ = stop[0];
  server->stop_write_ = stop[1];

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
  // bind fails on a path that exists, so a socket file left there is removed first.
  server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path->c_str());
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listen_fd_, 16) != 0) {
    return errno_error(errno).context("serve " + path->string());
  }
  // Last, because the thread reads the behaviour and the descriptors without a lock.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

std::vector<std::string> ActivationPipeServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts closes since the start, not since this call; false if the time runs out first.
bool ActivationPipeServer::wait_client_closes(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return client_closes_ >= count; });
}

void ActivationPipeServer::serve() {
  struct Connection {
    int fd;
    std::string received;
    bool answered = false;
  };
  std::vector<Connection> connections;
  for (;;) {
    // Rebuilt each round: entry i belongs to connections[i - 2].
    std::vector<pollfd> fds = {{stop_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Has no entry in fds yet, so it is first read in the next round.
      if (fd >= 0) connections.push_back({fd, "", false});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection& c = connections[i - 2];
      char chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      // End of stream or an error; both count as a close by the client. One closed here after its
      // request does not.
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        std::lock_guard lock(mutex_);
        ++client_closes_;
        changed_.notify_all();
        continue;
      }
      c.received.append(chunk, static_cast<size_t>(n));
      size_t newline = c.received.find('\n');
      // A request may arrive in pieces, so it waits for its newline. After the answer, reading
      // goes on merely to notice the close.
      if (c.answered || newline == std::string::npos) continue;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply, so a client that has its answer finds the request listed.
        requests_.push_back(c.received.substr(0, newline + 1));
      }
      c.answered = true;
      if (behaviour_.kind == ActivationBehaviour::Kind::kReply) {
        (void)!::send(c.fd, behaviour_.reply.data(), behaviour_.reply.size(), MSG_NOSIGNAL);
      } else if (behaviour_.kind == ActivationBehaviour::Kind::kClose) {
        ::close(c.fd);
        c.fd = -1;
      }
      // A reply or silence: the connection stays until the agent closes it.
    }
    // Closed connections are just marked until now; erasing them inside the loop would shift the
    // indexes.
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (const Connection& c : connections) ::close(c.fd);
}

}  // namespace tovik::test
