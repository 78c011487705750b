// X11 from the other side: what a tool does to show its windows, and what a
// test reads to check the window manager's view. Written against XCB
// directly, apart from the platform code it checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovik::test {

enum class TestWindowKind {
  kNormal,     // a plain top-level window
  kMinimized,  // shown, then minimised by the window manager
  kOwnedDialog,  // a dialog whose owner stays hidden: the only window shown is owned
};

// Parses "normal", "minimized", "dialog".
std::optional<TestWindowKind> parse_test_window_kind(std::string_view text);

// One connection to DISPLAY (or `display` when given).
class X11Client {
 public:
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  static Result<std::unique_ptr<X11Client>> connect(const char* display = nullptr);

  // Maps a window of this kind that claims process `pid`, and waits until the
  // window manager shows it in that state. Gives the window the window
  // manager lists (for kOwnedDialog: the dialog).
  Result<uint32_t> show_window(TestWindowKind kind, uint32_t pid, std::string_view title);

  // The window manager's view, read fresh on every call.
  std::optional<uint32_t> wm_state(uint32_t window);  // ICCCM: 1 normal, 3 iconic
  std::optional<uint32_t> active_window();
  std::vector<uint32_t> client_stacking();  // bottom first, as EWMH lists it
  // True once the window manager manages a window mapped now. Its startup
  // announces it on the root a little before it takes over new windows, and
  // a window mapped in between is never managed.
  bool window_manager_ready();

  // Reads and drops pending events; the descriptor to wait on for them.
  void drain_events();
  int fd() const;

 private:
  struct Impl;
  explicit X11Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::test
