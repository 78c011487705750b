/*
 * Acts as an ordinary X client over XCB: it creates windows, asks the window manager to show or
 * minimise them, and reads back the properties that describe the result. Impl owns the connection
 * and does the raw property work, and the public methods turn its values into plain types. XCB
 * queues requests, so paths that change a window flush and then poll WM_STATE until the window
 * manager has acted. In the readers, a failed reply looks like an absent property: an empty or
 * unset result.
 */
#include "tests/support/x11_probe.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "tests/support/wait.h"

namespace tovik::test {

namespace {

constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;
constexpr auto kStateTimeout = std::chrono::seconds(10);

// XCB allocates replies with malloc, so they must be released with free, not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::optional<TestWindowKind> parse_test_window_kind(std::string_view text) {
  if (text == "normal") return TestWindowKind::kNormal;
  if (text == "minimized") return TestWindowKind::kMinimized;
  if (text == "dialog") return TestWindowKind::kOwnedDialog;
  return std::nullopt;
}

struct X11Client::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;

  // xcb_connect returns an object even when it fails, and that too must be disconnected; the early
  // error returns in connect rely on this.
  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }

  // The 0 asks the server to create an unknown name, so XCB_NONE comes back only when the request
  // fails. Each call waits for a server round trip.
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  // The length limit counts 32-bit units, so at most 65536 values are returned and a longer
  // property is cut there. An absent property has format 0, and one of another type arrives
  // without data; both give an empty vector.
  std::vector<uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
    std::unique_ptr<xcb_get_property_reply_t, Free> reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, atom(name), type, 0, 1 << 16), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 16 bytes make 4 values.
    return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
  }

  void set_cardinals(xcb_window_t window, const char* name, xcb_atom_t type, const std::vector<uint32_t>& values) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32, static_cast<uint32_t>(values.size()),
                        values.data());
  }

  // Only queues the requests and leaves the window unmapped, so the caller can add properties
  // before the window manager sees it. The id is chosen on the client side, so a refused creation
  // does not show here.
  xcb_window_t create(uint32_t pid, std::string_view title) {
    xcb_window_t window = xcb_generate_id(conn);
    const uint32_t background = screen->white_pixel;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    set_cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL, {pid});
    return window;
  }

  Status wait_state(xcb_window_t window, uint32_t wanted, std::chrono::steady_clock::duration timeout = kStateTimeout) {
    // The atom is looked up once, outside the polling. WM_STATE uses its own name as its type as
    // well.
    xcb_atom_t wm_state = atom("WM_STATE");
    const bool reached = eventually(
        [&] {
          std::unique_ptr<xcb_get_property_reply_t, Free> reply(
              xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, wm_state, wm_state, 0, 2), nullptr));
          // A window not yet managed has no WM_STATE, which counts as not reached and keeps the
          // polling going.
          return reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
                 *static_cast<const uint32_t*>(xcb_get_property_value(reply.get())) == wanted;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (reached) return {};
    return Error("the window manager did not put window " + std::to_string(window) + " in state " +
                 std::to_string(wanted));
  }
};

X11Client::X11Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Client::~X11Client() = default;

Result<std::unique_ptr<X11Client>> X11Client::connect(const char* display) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  // A null display makes XCB read DISPLAY. The screen number comes from the name: ":5.1" sets it
  // to 1, and the loop below then steps once.
  impl->conn = xcb_connect(display, &screen_number);
  if (int e = xcb_connection_has_error(impl->conn)) {
    return Error("cannot connect to the X display (xcb error " + std::to_string(e) + ")");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  // rem counts the screens left, so 0 means the list ended before the wanted one.
  if (!it.rem) return Error("the X display has no screen " + std::to_string(screen_number));
  impl->screen = it.data;
  return std::unique_ptr<X11Client>(new X11Client(std::move(impl)));
}

// The window belongs to this connection and goes away when the client is destroyed, so callers
// must keep the client as long as they need the window.
Result<uint32_t> X11Client::show_window(TestWindowKind kind, uint32_t pid, std::string_view title) {
  Impl& x = *impl_;
  xcb_window_t shown = x.create(pid, title);
  if (kind == TestWindowKind::kOwnedDialog) {
    // The owner is created but never mapped, like a hidden main window.
    xcb_window_t owner = x.create(pid, std::string(title) + " owner");
    // Owner and type are set before mapping because a window manager decides how to treat a window
    // when it is mapped.
    x.set_cardinals(shown, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {owner});
    x.set_cardinals(shown, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {x.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  }
  xcb_map_window(x.conn, shown);
  xcb_flush(x.conn);
  // A minimized window is first awaited in the normal state, so that iconify addresses a window
  // already under management.
  TOVIK_TRY(x.wait_state(shown, kNormalState));
  if (kind == TestWindowKind::kMinimized) TOVIK_TRY(iconify(shown));
  return shown;
}

std::optional<uint32_t> X11Client::wm_state(uint32_t window) {
  auto values = impl_->property(window, "WM_STATE", impl_->atom("WM_STATE"));
  if (values.empty()) return std::nullopt;
  return values.front();
}

Status X11Client::iconify(uint32_t window) {
  Impl& x = *impl_;
  // ICCCM's iconify request: a WM_CHANGE_STATE message to the root.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = x.atom("WM_CHANGE_STATE");
  event.data.data32[0] = kIconicState;
  // The window manager holds these two event selections on the root, so this mask is what makes
  // the server deliver the message to it.
  xcb_send_event(x.conn, 0, x.screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(x.conn);
  return x.wait_state(window, kIconicState);
}

std::optional<WindowGeometry> X11Client::geometry(uint32_t window) {
  Impl& x = *impl_;
  std::unique_ptr<xcb_get_geometry_reply_t, Free> size(
      xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, window), nullptr));
  if (!size) return std::nullopt;
  // The first reply gives a position relative to the parent, which may be a window manager's
  // frame. Translating the window's own corner (0, 0) to the root gives the place on the screen.
  // The window can vanish between the requests, so both replies are checked.
  std::unique_ptr<xcb_translate_coordinates_reply_t, Free> place(xcb_translate_coordinates_reply(
      x.conn, xcb_translate_coordinates(x.conn, window, x.screen->root, 0, 0), nullptr));
  if (!place) return std::nullopt;
  return WindowGeometry{place->dst_x, place->dst_y, size->width, size->height};
}

SizeHints X11Client::size_hints(uint32_t window) {
  // WM_SIZE_HINTS: flags, 4 obsolete fields, min w/h, max w/h, ...
  constexpr uint32_t kMinSize = 1u << 4;
  constexpr uint32_t kMaxSize = 1u << 5;
  auto values = impl_->property(window, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
  SizeHints hints;
  // Index 8 is the last one read, so shorter data gives no bounds. For example, flags 48 (16 + 32)
  // followed by 0, 0, 0, 0, 200, 120, 800, 600 gives a minimum of 200x120 and a maximum of
  // 800x600.
  if (values.size() < 9) return hints;
  if (values[0] & kMinSize) hints.min_size = std::pair(values[5], values[6]);
  if (values[0] & kMaxSize) hints.max_size = std::pair(values[7], values[8]);
  return hints;
}

std::vector<std::string> X11Client::net_wm_state(uint32_t window) {
  Impl& x = *impl_;
  std::vector<std::string> names;
  for (uint32_t atom : x.property(window, "_NET_WM_STATE", XCB_ATOM_ATOM)) {
    std::unique_ptr<xcb_get_atom_name_reply_t, Free> reply(
        xcb_get_atom_name_reply(x.conn, xcb_get_atom_name(x.conn, atom), nullptr));
    // The name has no terminating zero, so its length is passed along. An atom whose name cannot
    // be fetched is left out.
    if (reply) names.emplace_back(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
  }
  return names;
}

std::optional<uint32_t> X11Client::window_pid(uint32_t window) {
  auto values = impl_->property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::string X11Client::window_title(uint32_t window) {
  Impl& x = *impl_;
  std::unique_ptr<xcb_get_property_reply_t, Free> reply(xcb_get_property_reply(
      x.conn, xcb_get_property(x.conn, 0, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 0, 1 << 16), nullptr));
  // Text is stored in 8-bit units; an absent title has format 0 and gives an empty string.
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

std::vector<uint32_t> X11Client::frame_extents(uint32_t window) {
  return impl_->property(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
}

std::vector<uint32_t> X11Client::icon(uint32_t window) {
  return impl_->property(window, "_NET_WM_ICON", XCB_ATOM_CARDINAL);
}

std::optional<uint32_t> X11Client::focus_window() {
  Impl& x = *impl_;
  std::unique_ptr<xcb_get_input_focus_reply_t, Free> focus(
      xcb_get_input_focus_reply(x.conn, xcb_get_input_focus(x.conn), nullptr));
  if (!focus || focus->focus == XCB_NONE || focus->focus == x.screen->root) return std::nullopt;
  // The client list is read once for the whole climb. If the focus is on a child of client W, the
  // child is not listed, its parent W is, and W is returned before the climb reaches any frame
  // around it.
  const std::vector<uint32_t> clients = client_stacking();
  // Climb from the focused window to the client it belongs to.
  for (xcb_window_t window = focus->focus; window != XCB_NONE && window != x.screen->root;) {
    for (uint32_t client : clients) {
      if (client == window) return client;
    }
    std::unique_ptr<xcb_query_tree_reply_t, Free> tree(
        xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, window), nullptr));
    if (!tree) break;
    window = tree->parent;
  }
  // No listed client was found on the way up, so the focused window itself is the answer.
  return focus->focus;
}

std::optional<uint32_t> X11Client::active_window() {
  auto values = impl_->property(impl_->screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  // The property may exist and hold XCB_NONE when no window is active.
  if (values.empty() || values.front() == XCB_NONE) return std::nullopt;
  return values.front();
}

std::vector<uint32_t> X11Client::client_stacking() {
  return impl_->property(impl_->screen->root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
}

bool X11Client::window_manager_ready() {
  Impl& x = *impl_;
  // Without the announcement on the root no probe window is made, which keeps early calls cheap.
  if (x.property(x.screen->root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty()) return false;
  xcb_window_t window = x.create(0, "readiness probe");
  xcb_map_window(x.conn, window);
  xcb_flush(x.conn);
  // The wait is short because a window mapped too early is never picked up: the caller does better
  // to call again, which maps a new one.
  const bool managed = x.wait_state(window, kNormalState, std::chrono::milliseconds(300)).ok();
  // The probe is destroyed whether or not it was managed, and flushed at once since no reply is
  // awaited that would send the request.
  xcb_destroy_window(x.conn, window);
  xcb_flush(x.conn);
  return managed;
}

// Returns without blocking once no event is pending. Events are allocated by XCB, and the caller
// has to free them.
void X11Client::drain_events() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(impl_->conn)) std::free(event);
}

int X11Client::fd() const { return xcb_get_file_descriptor(impl_->conn); }

}  // namespace tovik::test
