// A bare HTTP/1.1 server on 127.0.0.1 for tests of the transport itself:
// each request goes to a script that answers it with raw bytes or closes
// the connection without any reply, as a server that took a request on a
// kept-alive connection and then closed it does. Every request is recorded
// with the connection it came on.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovik::test {

class RawHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    int connection = 0;     // which connection, counted from 0 in accept order
    int on_connection = 0;  // 0 for the first request of its connection
  };
  // The bytes to answer with; none: close the connection without a reply.
  using Script = std::function<std::optional<std::string>(const Request&)>;

  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const;
  std::vector<Request> requests() const;
  size_t count(std::string_view method, std::string_view target) const;

  // A reply that keeps the connection open.
  static std::string reply(int status, std::string_view body);

 private:
  void accept_loop();
  void serve(int fd, int connection);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tovik::test
