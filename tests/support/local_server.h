// The local server in the test's process, over a data folder of the
// test's own, with the samples this build packed and its console lines
// kept for the test to read.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "localserver/local_server.h"

namespace tovik::test {

class LocalServerRun {
 public:
  explicit LocalServerRun(std::filesystem::path data, uint16_t port = 0) : data_(std::move(data)), port_(port) {}

  // Starts (or starts again) over the same folder.
  Status start();
  void stop() { server_.reset(); }

  localserver::LocalServer& server() { return *server_; }
  const std::filesystem::path& data() const { return data_; }
  std::vector<std::string> console() const;
  // The value of the first console line "<label>: <value>  ...", without
  // what follows two spaces; empty when there is none.
  std::string console_value(const std::string& label) const;

 private:
  std::filesystem::path data_;
  uint16_t port_;
  std::unique_ptr<localserver::LocalServer> server_;
  mutable std::mutex mutex_;
  std::vector<std::string> console_;
};

// Where the build put its packed samples.
std::filesystem::path samples_bundle();

}  // namespace tovik::test
