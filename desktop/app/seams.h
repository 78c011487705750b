// What the desktop's commands need of the window shell and of the world
// outside, as small interfaces: the WebKitGTK shell implements the window
// side, tests use recording fakes, and time is injectable so no test waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

// An event's payload as JSON text. A JSON value is written canonically
// (keys in byte order); a record whose members have a declared order (a
// ToolDownloadProgress) brings its own text, which a JSON value could not
// keep.
class EventPayload {
 public:
  EventPayload(const json::Json& value);  // NOLINT(google-explicit-constructor): the common case
  static EventPayload from_text(std::string json_text) { return EventPayload(std::move(json_text), 0); }
  const std::string& text() const { return text_; }

 private:
  EventPayload(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

// Emits a named event with a JSON payload to the web interface; callable
// from any thread.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status emit(std::string_view event, const EventPayload& payload) = 0;
};

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes, row by row
};

// A monitor as the window system reports it: its full size in physical
// pixels and its scale factor (physical pixels per logical pixel).
struct Monitor {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

// Operations on the program's windows, named by label ("main"). A label of
// no window fails. Sizes are logical pixels. The window shell carries them
// out on its event-loop thread; `set_icon` may be called from any thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Status set_icon(std::string_view label, const RgbaImage& image) = 0;
  // None when the window is on no monitor.
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Status set_min_size(std::string_view label, uint32_t width, uint32_t height) = 0;
  virtual Status set_resizable(std::string_view label, bool resizable) = 0;
  virtual Status set_size(std::string_view label, uint32_t width, uint32_t height) = 0;
  // Centres the window on its monitor.
  virtual Status center(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
};

// The application around the windows.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Ends the event loop; the program then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the program again in this process's place with its original
  // command line, after letting go of its single-instance lock. Returns
  // only when that failed.
  virtual Status restart() { return Error("this program cannot restart itself here"); }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // None when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
  virtual void message(std::string_view title, std::string_view text) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

// Wall time, steady time and sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds; 0 when the clock reads earlier than 1970.
  virtual uint64_t unix_seconds() const;
  virtual std::chrono::steady_clock::time_point steady_now() const;
  virtual void sleep_for(std::chrono::milliseconds duration) const;
};

// Unix seconds plus a duration that may be negative (a token's lifetime),
// stopping at the largest signed value instead of wrapping.
int64_t saturating_add(uint64_t now, int64_t delta);

}  // namespace tovik::desktop
