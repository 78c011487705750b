// A minisign key pair made at test time with Debian's minisign, and
// signatures by it, so that no test depends on a key from anywhere else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {

// A minisign key pair in a folder of its own; signatures are the Base64 of
// the signature file, as the update endpoint carries them.
class MinisignKey {
 public:
  static constexpr const char* kMinisign = "/usr/bin/minisign";
  MinisignKey() {
    run({kMinisign, "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }
  // Base64 of the public-key file's text, the deployment's form.
  std::string public_key_base64() const { return base64_encode(read_file(dir_ / "key.pub")); }
  // Prehashed ("ED") unless `legacy` ("Ed").
  std::string sign_base64(std::string_view bytes, bool legacy = false,
                          const std::string& trusted = "timestamp:1 file:installer") const {
    const auto file = dir_ / ("signed-" + std::to_string(counter_++));
    write_file(file, bytes);
    std::vector<std::string> argv{kMinisign, "-S",          "-s", (dir_ / "key.sec").string(),
                                  "-m",      file.string(), "-x", file.string() + ".minisig",
                                  "-t",      trusted};
    if (legacy) argv.push_back("-l");
    run(argv);
    return base64_encode(read_file(file.string() + ".minisig"));
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    Subprocess::Options options;
    options.pipe_stdout = true;
    auto child = Subprocess::start(argv, options);
    ASSERT_TRUE(child) << child.error().one_line();
    auto code = child->wait(std::chrono::seconds(30));
    ASSERT_EQ(code, 0) << argv[1];
  }

  TempDir dir_;
  mutable int counter_ = 0;
};

}  // namespace tovik::test
