/*
 * Serves HTTP on a free loopback port, with each reply taken as raw bytes from the caller's
 * script. One thread accepts, and every connection gets its own thread, which reads a request,
 * records it, asks the script and sends the answer until the script gives none or reading fails.
 * The mutex guards the recorded requests and the list of open sockets. On destruction a byte in a
 * pipe stops the acceptor, then the open sockets are shut down so that their threads end and can
 * be joined.
 */
#include "tests/support/raw_http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovik::test {

namespace {

// Reads until `buffer` holds `wanted` bytes; false when the peer closed or
// the connection broke first.
bool fill(int fd, std::string& buffer, size_t wanted) {
  char chunk[8192];
  // May read past `wanted`; the surplus stays in `buffer` as the start of the next request on this
  // connection.
  while (buffer.size() < wanted) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One request from the front of `buffer`, read further from `fd` as needed.
bool read_request(int fd, std::string& buffer, RawHttpServer::Request& request) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is there waits for any new data. The whole buffer is then
    // searched again, so a blank line split over two reads is still found.
    if (!fill(fd, buffer, buffer.size() + 1)) return false;
  }
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  size_t length = 0;
  // `at` stands on the line break before a header, so the header starts two bytes on. In "GET /
  // HTTP/1.1\r\nHost: a" the first break is at 14 and the header at 16. The last header has no
  // break after it, which makes `next` npos and ends the loop.
  for (size_t at = line_end; at != std::string::npos && at < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    // The name with its colon is 15 characters, and strtoul skips the space after it. Without this
    // header the length stays 0 and the body is empty.
    if (header.size() > 15 && strncasecmp(header.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(header.c_str() + 15, nullptr, 10);
    }
    at = next;
  }
  if (!fill(fd, buffer, length)) return false;
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is still 0, so bind lets the system pick a free one and getsockname
  // reads it back. The || chain keeps these calls in order and stops at the first that fails.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw HTTP server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  (void)::write(stop_[1], "x", 1);
  // Joined first, so that no connection is added while the sockets are shut down and the threads
  // joined.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The mutex is free again by now, because each connection's thread takes it once more before it
  // ends. A script call still running must return before its thread can be joined.
  for (auto& thread : connections_) thread.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string RawHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawHttpServer::Request> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t RawHttpServer::count(std::string_view method, std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const Request& r) { return r.method == method && r.target == target; }));
}

std::string RawHttpServer::reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

void RawHttpServer::accept_loop() {
  for (int connection = 0;; ++connection) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a stop wins over a connection that is waiting at the same time.
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void RawHttpServer::serve(int fd, int connection) {
  std::string buffer;
  for (int index = 0;; ++index) {
    Request request;
    request.connection = connection;
    request.on_connection = index;
    if (!read_request(fd, buffer, request)) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the script runs, so a test that has received the answer also finds the
      // request in the list.
      requests_.push_back(request);
    }
    // Called without the mutex, so the script may use requests() and count(). Several connections
    // can be in it at once, so state it shares needs its own lock.
    const std::optional<std::string> answer = script_(request);
    if (!answer) break;
    send_all(fd, *answer);
  }
  std::lock_guard lock(mutex_);
  // Closed here, so a shutdown in the destructor never meets a reused number.
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

}  // namespace tovik::test
