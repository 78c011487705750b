// A private X display for one test: Xvfb on a display number drawn at
// random from a wide range (another taken, another drawn), optionally
// with openbox as window manager. Both are ended by their ids, and die with
// the test process if it crashes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_probe.h"

namespace tovik::test {

inline constexpr std::string_view kDefaultScreen = "800x600x24";

class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts the server with one screen of `screen` (WIDTHxHEIGHTxDEPTH)
  // and, with `window_manager`, openbox, and waits until they serve (the
  // window manager has announced itself on the root).
  Status start(bool window_manager, std::string_view screen = kDefaultScreen);
  // The DISPLAY value, ":N".
  const std::string& display() const { return display_; }
  // Ends the window manager, then the server.
  void stop();

 private:
  TempDir dir_;
  std::string display_;
  Subprocess server_;
  Subprocess window_manager_;
};

// A private display with a window manager, made this process's DISPLAY
// (and so that of every program it starts) until destroyed, with a probe
// connection for reading the window manager's view.
class TestDisplay {
 public:
  Status start(std::string_view screen = kDefaultScreen);
  X11Client& probe() { return *probe_; }

 private:
  XServer server_;
  std::optional<ScopedEnv> display_;
  std::unique_ptr<X11Client> probe_;
};

}  // namespace tovik::test
