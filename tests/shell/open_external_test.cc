// open_external through the desktop's own handler for https addresses: a
// handler of the test's own, registered in the test's XDG folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "base/json/writer.h"
#include "tests/shell/shell_harness.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream text(fs::exists(file) ? read_file(file) : "");
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST(ShellOpenExternal, HttpsReachesTheDesktopsHandlerAndNothingElseDoes) {
  const fs::path home = ShellEnvironment::get().home();
  const fs::path opened = home / "opened.txt";
  const fs::path handler = home / "fake-browser.sh";
  // Each argument on a line of its own: an address is never split or run.
  write_file(handler, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + opened.string() + "'; done\n");
  ::chmod(handler.c_str(), 0755);
  fs::create_directories(home / "data" / "applications");
  write_file(home / "data" / "applications" / "tovik-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + handler.string() +
                 " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(home / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=tovik-fake-browser.desktop\n");

  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  EXPECT_EQ(json::write(harness.invoke("open_external", {{"url", "https://x.test/a"}})), R"({"ok":null})");
  ASSERT_TRUE(run_until([&] { return lines_of(opened).size() == 1; })) << "the handler was not started";
  EXPECT_EQ(lines_of(opened), (std::vector<std::string>{"https://x.test/a"}));

  for (const char* refused : {"mailto:x", "", "http://x.test/", "HTTPS://X.TEST/"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(json::write(harness.invoke("open_external", {{"url", refused}})), R"({"error":"仅允许打开 HTTPS 地址"})");
  }
  // A later address arrives after the refused ones would have.
  EXPECT_EQ(json::write(harness.invoke("open_external", {{"url", "https://x.test/b c;d"}})), R"({"ok":null})");
  ASSERT_TRUE(run_until([&] { return lines_of(opened).size() == 2; }));
  EXPECT_EQ(lines_of(opened), (std::vector<std::string>{"https://x.test/a", "https://x.test/b c;d"}));
}

}  // namespace
}  // namespace tovik::test
