// The window as the X server and its window manager see it, driven through
// the page and through real input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/json/writer.h"
#include "desktop/app/window_commands.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/subprocess.h"

namespace tovik::test {
namespace {

using namespace std::chrono_literals;

X11Client& probe() { return ShellEnvironment::get().probe(); }

// Runs xdotool to its end while the window keeps serving.
bool xdotool(std::vector<std::string> args) {
  // Callers give the arguments alone; the program's own path has to come first.
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto process = Subprocess::start(args, {});
  if (!process) {
    ADD_FAILURE() << process.error().one_line();
    return false;
  }
  std::optional<int> code;
  // A wait of 0 ms merely looks, so the loop can serve the window between looks. A blocking wait
  // would stall the very page that has to take the input.
  run_until([&] { return (code = process->wait(0ms)).has_value(); });
  // If the time ran out, code is still empty and compares unequal to 0, so that counts as a
  // failure too.
  return code == 0;
}

struct Place {
  int x = 0;
  int y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Place&) const = default;
};

// Prints in the X geometry form, for example 440x760+463+4, for the failure messages.
std::ostream& operator<<(std::ostream& out, const Place& p) {
  return out << p.width << "x" << p.height << "+" << p.x << "+" << p.y;
}

// Unreadable geometry gives an all-zero place. It equals none of the places expected here, so a
// wait goes on instead of ending early.
Place place_of(uint32_t window) {
  auto geometry = probe().geometry(window);
  if (!geometry) return {};
  return {geometry->x, geometry->y, geometry->width, geometry->height};
}

// Waits for the window manager to show the window at this place.
::testing::AssertionResult settles_at(uint32_t window, Place expected) {
  // Moves and resizes are carried out by another process, so the place is asked for again on each
  // look. The failure text reads it once more and so shows where the window ended up.
  if (run_until([&] { return place_of(window) == expected; }, 10s)) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << "the window is at " << place_of(window) << ", not " << expected;
  return ::testing::AssertionFailure() << out.str();
}

using Size = std::optional<std::pair<uint32_t, uint32_t>>;

// Where an element of the page is on the screen, once the page has been
// laid out for the window's size.
std::pair<int, int> on_screen(ShellHarness& harness, uint32_t window, const std::string& selector) {
  // Read once, before the page is waited for: the window must have come to rest already, or the
  // sums below use an old corner.
  const Place at = place_of(window);
  EXPECT_TRUE(run_until([&] {
    return harness.read("[window.innerWidth, window.innerHeight]") == Json::array({at.width, at.height});
  })) << "the page is not laid out for "
      << at;
  // The selector is pasted between single quotes in the script, so it must not contain one itself.
  const Json centre = harness.read("window.centreOf('" + selector + "')");
  // Page coordinates plus the window's corner: a centre of 200, 20 in a window at 463, 4 gives
  // 663, 24.
  return {at.x + centre.value("x", 0), at.y + centre.value("y", 0)};
}

// True means that xdotool ended with 0, not that the page has acted on the click; callers wait for
// the effect themselves.
bool click(ShellHarness& harness, uint32_t window, const std::string& selector) {
  const auto [x, y] = on_screen(harness, window, selector);
  return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

// Gives each test a harness with a ready page and the X id of its window. A failed assertion in
// SetUp keeps the test body from running, so the bodies use window_ without checking it.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.wait_ready());
    auto window = harness_.x_window();
    ASSERT_TRUE(window) << "the window manager lists no window of this process";
    window_ = *window;
  }

  ShellHarness harness_;
  uint32_t window_ = 0;
};

// The place follows from the sizes: (1366 - 440) / 2 = 463 and (768 - 760) / 2 = 4.
TEST_F(ShellWindow, OpensAsConfiguredCentredOnTheScreen) {
  // 1366 x 768: centred, 440 x 760, not resizable, without a frame.
  EXPECT_TRUE(settles_at(window_, {463, 4, 440, 760}));
  EXPECT_EQ(probe().window_title(window_), "Tovik Pellacor");
  const SizeHints hints = probe().size_hints(window_);
  EXPECT_EQ(hints.min_size, (Size{{440, 760}}));
  EXPECT_EQ(hints.max_size, (Size{{440, 760}}));
  EXPECT_EQ(probe().frame_extents(window_), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// Both modes centre the window anew: 980 x 680 gives (1366 - 980) / 2 = 193 and (768 - 680) / 2 =
// 44, and 440 x 688 gives 463 and (768 - 688) / 2 = 40.
TEST_F(ShellWindow, SignedInAndSignedOutModesAsTheWindowManagerSeesThem) {
  EXPECT_EQ(json::write(harness_.invoke("set_window_mode", {{"authenticated", true}})), R"({"ok":null})");
  EXPECT_TRUE(settles_at(window_, {193, 44, 980, 680}));
  SizeHints hints = probe().size_hints(window_);
  EXPECT_EQ(hints.min_size, (Size{{820, 500}}));
  // An empty Size: no maximum is set, so the window may grow.
  EXPECT_EQ(hints.max_size, Size());

  EXPECT_EQ(json::write(harness_.invoke("set_window_mode", {{"authenticated", false}})), R"({"ok":null})");
  EXPECT_TRUE(settles_at(window_, {463, 40, 440, 688}));
  hints = probe().size_hints(window_);
  // Not resizable: its size is its minimum and its maximum.
  EXPECT_EQ(hints.min_size, (Size{{440, 688}}));
  EXPECT_EQ(hints.max_size, (Size{{440, 688}}));

  // A refused call changes nothing.
  EXPECT_EQ(
      json::write(harness_.invoke("set_window_mode", {{"authenticated", "true"}})),
      R"({"error":"invalid args `authenticated` for command `set_window_mode`: invalid type: string, expected a boolean"})");
  EXPECT_EQ(place_of(window_), (Place{463, 40, 440, 688}));
  EXPECT_EQ(probe().size_hints(window_).max_size, (Size{{440, 688}}));
  harness_.snapshot("window-signed-out");
}

TEST_F(ShellWindow, AltF4AndTheCloseButtonKeepTheWindowAndTellThePage) {
  // The key press goes to the window that has the focus; sent earlier, it would miss this one.
  ASSERT_TRUE(run_until([&] { return probe().focus_window() == window_; }, 10s)) << "the window never had the focus";
  ASSERT_TRUE(xdotool({"key", "alt+F4"}));
  // Waiting for the first event before the click ties count 1 to the keys and count 2 to the
  // button.
  ASSERT_TRUE(run_until([&] { return harness_.read("window.received['desktop-close-requested'].length") == 1; }));
  ASSERT_TRUE(click(harness_, window_, "#close"));
  ASSERT_TRUE(run_until([&] { return harness_.read("window.received['desktop-close-requested'].length") == 2; }));
  EXPECT_EQ(harness_.read("window.received['desktop-close-requested']"), Json::parse("[null,null]"));
  // Still there, still shown, and the program goes on.
  EXPECT_EQ(probe().wm_state(window_), 1u);
  EXPECT_EQ(place_of(window_).width, 440u);
  EXPECT_FALSE(harness_.shell().exit_code());
  EXPECT_EQ(harness_.ui_closed(), 0);
}

TEST_F(ShellWindow, TheTitleBarMinimisesAndMaximises) {
  ASSERT_TRUE(click(harness_, window_, "#minimize"));
  // WM_STATE as ICCCM defines it: 3 is iconic, 1 is normal.
  ASSERT_TRUE(run_until([&] { return probe().wm_state(window_) == 3u; })) << "not minimised";
  // What a second start does brings it back.
  desktop::on_second_instance(harness_.state());
  ASSERT_TRUE(run_until([&] { return probe().wm_state(window_) == 1u; })) << "not shown again";

  // Signed out, the size hints pin the window to one size; the signed-in mode has no maximum, so
  // the window can be maximised.
  ASSERT_TRUE(harness_.invoke("set_window_mode", {{"authenticated", true}}).contains("ok"));
  ASSERT_TRUE(settles_at(window_, {193, 44, 980, 680}));
  // Both directions must be listed. One alone gives a count of 1 and is not taken as maximised.
  const auto maximised = [&] {
    const auto state = probe().net_wm_state(window_);
    return std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") +
               std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") ==
           2;
  };
  ASSERT_TRUE(click(harness_, window_, "#maximize"));
  ASSERT_TRUE(run_until(maximised)) << "not maximised: " << ::testing::PrintToString(probe().net_wm_state(window_))
                                    << " " << place_of(window_);
  EXPECT_TRUE(settles_at(window_, {0, 0, 1366, 768}));
  harness_.snapshot("window-maximised");
  // The same button restores the window. It has moved with the resize, so click works out its
  // position again, from a place that the check above saw settle.
  ASSERT_TRUE(click(harness_, window_, "#maximize"));
  ASSERT_TRUE(run_until([&] { return !maximised(); })) << "still maximised";
  EXPECT_TRUE(settles_at(window_, {193, 44, 980, 680}));
}

TEST_F(ShellWindow, DraggingTheTitleBarMovesTheWindow) {
  ASSERT_TRUE(settles_at(window_, {463, 4, 440, 760}));
  // Taken before the press, since the window moves afterwards and the drag is measured from this
  // point.
  const auto [x, y] = on_screen(harness_, window_, "#drag");
  ASSERT_TRUE(harness_.eval(R"(
    window.dragsStarted = 0;
    const start = window.bridge.appWindow.startDragging;
    document.getElementById('drag').addEventListener('mousedown', () => { window.dragsStarted += 1; });
    return null;)"));
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
  // The button is held down from here to the mouseup below; the page must have seen the press
  // before the pointer leaves.
  ASSERT_TRUE(run_until([&] { return harness_.read("window.dragsStarted") == 1; }));
  // The window manager follows the pointer once it has taken the drag;
  // until then a motion may pass unseen, so the pointer moves until it has.
  const int to_x = x + 150;
  const int to_y = y + 60;
  int jiggle = 0;
  const bool moved = run_until(
      [&] {
        // The target alternates between to_x and to_x + 1, because moving the pointer to where it
        // already is produces no motion event.
        xdotool({"mousemove", std::to_string(to_x + (jiggle++ % 2)), std::to_string(to_y)});
        return place_of(window_).x > 463;
      },
      10s);
  // Released before the result is checked, so a failed drag does not leave the button pressed. The
  // jiggle may have ended one pixel off, so this also sets the exact end point.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(to_x), std::to_string(to_y), "mouseup", "1"}));
  ASSERT_TRUE(moved) << "the window did not follow the pointer";
  // The window shifts by as much as the pointer: 463 + 150 = 613 and 4 + 60 = 64.
  EXPECT_TRUE(settles_at(window_, {463 + 150, 4 + 60, 440, 760}));
}

TEST_F(ShellWindow, TheIconComesFromAnyThread) {
  desktop::RgbaImage image;
  image.width = 32;
  image.height = 32;
  // Four bytes a pixel in the order R, G, B, A, 4096 bytes in all. Read back as ARGB, the pixel is
  // 0xff102030.
  for (uint32_t i = 0; i < 32 * 32; ++i) image.pixels += std::string("\x10\x20\x30\xff", 4);
  Status set;
  std::thread worker([&] { set = harness_.state().window->set_icon("main", image); });
  // Nothing serves the main loop during the join, so set_icon has to return without waiting for
  // it. The join also makes it sound to read set here.
  worker.join();
  EXPECT_TRUE(set);
  // The icons the window offers, by size: each its first pixel (ARGB).
  const auto icons = [&] {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> found;
    // The property is a row of images, each its width, its height and then width x height pixels.
    // A 32 x 32 icon takes 2 + 1024 = 1026 entries.
    const std::vector<uint32_t> data = probe().icon(window_);
    for (size_t at = 0; at + 2 < data.size();) {
      const uint64_t pixels = static_cast<uint64_t>(data[at]) * data[at + 1];
      // An empty image or one cut short ends the walk, which keeps the reads inside the data. The
      // product is taken in 64 bits so that large sizes cannot wrap round.
      if (pixels == 0 || at + 2 + pixels > data.size()) break;
      found[{data[at], data[at + 1]}] = data[at + 2];
      at += 2 + pixels;
    }
    return found;
  };
  ASSERT_TRUE(run_until([&] { return icons().contains({32, 32}); })) << "no 32 x 32 icon";
  EXPECT_EQ(icons().at({32, 32}), 0xff102030u);

  desktop::RgbaImage torn = image;
  // 4095 bytes, one short of 32 x 32 x 4.
  torn.pixels.pop_back();
  auto refused = harness_.state().window->set_icon("main", torn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the window icon is not a whole RGBA image");
  EXPECT_EQ(harness_.state().window->set_icon("other", image).error().message(), "no window labelled `other`");
}

TEST_F(ShellWindow, ExitDesktopAppTellsTheAgentAndEndsWithZero) {
  EXPECT_EQ(json::write(harness_.invoke("exit_desktop_app", Json::object())), R"({"ok":null})");
  EXPECT_EQ(harness_.shell().exit_code(), 0);
  EXPECT_EQ(harness_.ui_closed(), 1);
  // The loop has been asked to end: running it returns at once.
  EXPECT_EQ(harness_.shell().run(), 0);
}

}  // namespace
}  // namespace tovik::test
