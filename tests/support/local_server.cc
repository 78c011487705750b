/*
 * Runs the local server inside the test's process and collects the console lines it reports. Each
 * start builds fresh options from the stored folder and port. The console callback appends under
 * the same mutex the readers take, so lines may arrive while a test reads.
 */
#include "tests/support/local_server.h"

namespace tovik::test {

std::filesystem::path samples_bundle() { return TOVIK_SAMPLES_BUNDLE; }

Status LocalServerRun::start() {
  server_.reset();
  localserver::ServerOptions options;
  options.data = data_;
  options.samples = samples_bundle();
  options.port = port_;
  options.console = [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    console_.push_back(line);
  };
  auto server = localserver::LocalServer::start(options);
  TOVIK_TRY(server);
  server_ = std::move(*server);
  return {};
}

std::vector<std::string> LocalServerRun::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

// Lines of earlier starts are kept, so after a restart the oldest match still wins. For label "a"
// the line "a: b  c" gives "b".
std::string LocalServerRun::console_value(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const std::string& line : console_) {
    if (!line.starts_with(label + ": ")) continue;
    std::string value = line.substr(label.size() + 2);
    const size_t gap = value.find("  ");
    return gap == std::string::npos ? value : value.substr(0, gap);
  }
  return {};
}

}  // namespace tovik::test
