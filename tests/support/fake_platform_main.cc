// The fake platform as a program, for end-to-end runs and demos:
//   tovik-fake-platform-server [--tls FOLDER] [--account EMAIL:PASSWORD[:admin]]...
// Prints its base address on the first line of standard output and serves
// until SIGINT or SIGTERM. With --tls it makes a test certificate in FOLDER
// (test-cert.pem is the root to trust) and serves https on "localhost".
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/fake_platform.h"

int main(int argc, char** argv) {
  using tovik::test::FakePlatform;
  std::optional<FakePlatform::Tls> tls;
  std::vector<FakePlatform::Account> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls" && i + 1 < argc) {
      tls = tovik::test::make_test_certificate(argv[++i]);
    } else if (arg == "--account" && i + 1 < argc) {
      std::string account_arg = argv[++i];
      size_t colon = account_arg.find(':');
      if (colon == std::string::npos) {
        std::cerr << "--account wants EMAIL:PASSWORD[:admin]\n";
        return 2;
      }
      std::string password = account_arg.substr(colon + 1);
      bool admin = false;
      if (password.ends_with(":admin")) {
        admin = true;
        password.resize(password.size() - 6);
      }
      accounts.push_back({account_arg.substr(0, colon), password, {{"is_admin", admin}}, std::nullopt});
    } else {
      std::cerr << "usage: tovik-fake-platform-server [--tls FOLDER] [--account EMAIL:PASSWORD[:admin]]...\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  FakePlatform platform(tls, tls ? "localhost" : "127.0.0.1");
  for (auto& account : accounts) platform.add_account(account);
  std::cout << platform.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
