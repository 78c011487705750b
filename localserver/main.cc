// tovik-local-server: the platform's API for one machine, over HTTPS on
// 127.0.0.1, with its data in the folder it is given.
//
//   tovik-local-server --data FOLDER [--port N] [--samples FOLDER]
//                      [--write-deployment FILE]
//
// The first start makes the certificate, the release key and one account,
// whose e-mail and password it prints, and signs the sample tools the build
// packed. It prints "server: https://127.0.0.1:PORT" and then "ready" once
// it serves, and everything a person should see (e-mail codes, diagnostics)
// as it comes; it serves until Ctrl-C or SIGTERM.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "localserver/local_server.h"
#include "platform/stop_signal.h"

namespace {

int usage() {
  std::cerr << "usage: tovik-local-server --data FOLDER [--port N] [--samples FOLDER] [--write-deployment FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik::localserver;
  ServerOptions options;
  options.samples = TOVIK_SAMPLES_BUNDLE;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (flag == "--data") {
      options.data = value;
    } else if (flag == "--samples") {
      options.samples = value;
    } else if (flag == "--write-deployment") {
      options.deployment_file = value;
    } else if (flag == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (ec != std::errc() || end != value.data() + value.size()) return usage();
    } else {
      return usage();
    }
  }
  if (options.data.empty()) return usage();

  std::mutex console_mutex;
  options.console = [&console_mutex](const std::string& line) {
    std::lock_guard lock(console_mutex);
    std::cout << line << std::endl;
  };
  // Before the server's threads start, so only the wait below sees them.
  tovik::platform::block_stop_signals();
  auto server = LocalServer::start(options);
  if (!server) {
    std::cerr << "Error: " << server.error().report() << "\n";
    return 1;
  }
  options.console("server: " + (*server)->base_url());
  options.console("data: " + (*server)->files().folder.string());
  options.console("certificate: " + (*server)->files().cert().string());
  options.console("release key: " + (*server)->release_public_key());
  if (options.deployment_file) options.console("deployment: " + options.deployment_file->string());
  options.console("ready");
  tovik::platform::wait_for_stop_signal();
  (*server)->stop();
  return 0;
}
