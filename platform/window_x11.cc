// X11 through XCB rather than Xlib: Xlib's error handlers are global to the
// process (the desktop's GTK installs its own) and its default reaction to a
// lost connection is to exit the program. XCB returns every error as a value.
#include "platform/window.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include <xcb/xcb.h>

namespace tovik::platform {

namespace {

// ICCCM WM_STATE values.
constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;
// EWMH source indication: a pager or task bar acting for the user, which
// window managers do not subject to focus-stealing prevention.
constexpr uint32_t kSourcePager = 2;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

struct WindowSystem::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_atom_t client_list_stacking = XCB_NONE;
  xcb_atom_t wm_pid = XCB_NONE;
  xcb_atom_t wm_state = XCB_NONE;
  xcb_atom_t net_wm_state = XCB_NONE;
  xcb_atom_t net_wm_state_hidden = XCB_NONE;
  xcb_atom_t active_window = XCB_NONE;

  Impl() {
    int screen_number = 0;
    // xcb_connect reads DISPLAY; without one it gives a connection in error.
    conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root = it.data->root;

    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",       "WM_STATE", "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",      "_NET_ACTIVE_WINDOW"};
    xcb_atom_t* slots[] = {&client_list_stacking, &wm_pid,       &wm_state, &net_wm_state,
                           &net_wm_state_hidden,  &active_window};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    for (size_t i = 0; i < std::size(names); ++i) {
      XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookies[i], nullptr));
      if (reply) *slots[i] = reply->atom;
    }
  }

  ~Impl() { xcb_disconnect(conn); }

  bool usable() const { return root != XCB_NONE && !xcb_connection_has_error(conn); }

  // The property's 32-bit items, none when the window or property is missing
  // or of another type.
  std::optional<std::vector<uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (!usable() || property == XCB_NONE) return std::nullopt;
    xcb_get_property_cookie_t cookie = xcb_get_property(conn, 0, window, property, type, 0, 1 << 16);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, nullptr));
    if (!reply || reply->type == XCB_NONE || reply->format != 32) return std::nullopt;
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
  }

  std::optional<uint32_t> first(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto items = cardinals(window, property, type);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
  }

  bool window_exists(xcb_window_t window) {
    if (!usable()) return false;
    XcbReply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    return reply != nullptr;
  }

  bool minimized(xcb_window_t window) {
    if (first(window, wm_state, wm_state) == kIconicState) return true;
    auto states = cardinals(window, net_wm_state, XCB_ATOM_ATOM);
    if (!states) return false;
    for (uint32_t s : *states) {
      if (s == net_wm_state_hidden) return true;
    }
    return false;
  }

  // A client the window manager shows, normally or minimised. A withdrawn
  // window (unmapped by its program) has no WM_STATE or the withdrawn one.
  bool visible(xcb_window_t window) {
    auto state = first(window, wm_state, wm_state);
    return state == kNormalState || state == kIconicState;
  }

  bool owned(xcb_window_t window) {
    auto owner = first(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    return owner.has_value() && *owner != XCB_NONE;
  }

  bool send_to_root(xcb_window_t window, xcb_atom_t type, const uint32_t (&data)[5]) {
    if (!usable() || type == XCB_NONE || !window_exists(window)) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data32, data, sizeof data);
    xcb_void_cookie_t cookie =
        xcb_send_event_checked(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&event));
    return checked(cookie);
  }

  bool checked(xcb_void_cookie_t cookie) {
    XcbReply<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
    return !error && !xcb_connection_has_error(conn);
  }
};

WindowSystem::WindowSystem() : impl_(std::make_unique<Impl>()) {}
WindowSystem::~WindowSystem() = default;

bool WindowSystem::connected() const { return impl_->usable(); }

std::vector<WindowHandle> WindowSystem::process_windows(uint32_t pid) {
  std::vector<WindowHandle> found;
  // Bottom of the stack first, as EWMH lists it.
  auto stacking = impl_->cardinals(impl_->root, impl_->client_list_stacking, XCB_ATOM_WINDOW);
  if (!stacking) return found;
  for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
    const xcb_window_t window = *it;
    if (impl_->first(window, impl_->wm_pid, XCB_ATOM_CARDINAL) != pid) continue;
    if (!impl_->visible(window) || impl_->owned(window)) continue;
    found.push_back(static_cast<WindowHandle>(window));
  }
  return found;
}

bool WindowSystem::is_minimized(WindowHandle window) { return impl_->minimized(static_cast<xcb_window_t>(window)); }

bool WindowSystem::restore_window(WindowHandle window) {
  const auto id = static_cast<xcb_window_t>(window);
  if (!impl_->window_exists(id)) return false;
  // ICCCM: a program leaves the iconic state by mapping its window; the
  // window manager, which redirects the request, shows the window again.
  return impl_->checked(xcb_map_window_checked(impl_->conn, id));
}

bool WindowSystem::bring_window_to_top(WindowHandle window) {
  const auto id = static_cast<xcb_window_t>(window);
  if (!impl_->window_exists(id)) return false;
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  return impl_->checked(xcb_configure_window_checked(impl_->conn, id, XCB_CONFIG_WINDOW_STACK_MODE, &above));
}

bool WindowSystem::set_foreground_window(WindowHandle window) {
  const uint32_t data[5] = {kSourcePager, XCB_CURRENT_TIME, XCB_NONE, 0, 0};
  return impl_->send_to_root(static_cast<xcb_window_t>(window), impl_->active_window, data);
}

std::optional<WindowHandle> WindowSystem::foreground_window() {
  auto active = impl_->first(impl_->root, impl_->active_window, XCB_ATOM_WINDOW);
  if (!active || *active == XCB_NONE) return std::nullopt;
  return static_cast<WindowHandle>(*active);
}

}  // namespace tovik::platform
