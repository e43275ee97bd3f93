// The desktop as automatic presence sees it. On X11: the input idle time from the MIT-SCREEN-SAVER
// extension and the focused window from EWMH (_NET_ACTIVE_WINDOW; full screen when its
// _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN or its frame covers the whole screen; the desktop
// window itself never counts). In a Wayland session the idle monitor on the session bus
// (session_idle.cpp), or nothing. Elsewhere, and where the X server lacks a piece, the mouse
// position is all there is. A connection of our own keeps this independent of the Qt platform
// plugin.
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/contacts/presence.h"
#include "client/contacts/session_idle.h"
#include "client/core/desktop_session.h"

#if MIRELO_HAVE_XCB
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#endif

namespace mirelo::client {
namespace {

std::optional<QPoint> qtCursor() {
  // The offscreen and minimal platforms have no real pointer.
  const QString platform = QGuiApplication::platformName();
  if (!qGuiApp || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return std::nullopt;
  return QCursor::pos();
}

class MouseOnlyProbe : public DesktopProbe {
 public:
  std::optional<std::int64_t> inputIdleMs() override { return std::nullopt; }
  std::optional<QPoint> cursorPos() override { return qtCursor(); }
  std::optional<bool> foregroundFullScreen() override { return std::nullopt; }
  bool tellsFullScreen() const override { return false; }
};

// A Wayland session without an idle monitor: a program sees the pointer only over its own
// windows, so nothing can be told.
class BlindProbe : public MouseOnlyProbe {
 public:
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  bool tellsIdle() const override { return false; }
};

#if MIRELO_HAVE_XCB
class X11Probe : public DesktopProbe {
 public:
  static std::unique_ptr<X11Probe> open() {
    int screenNo = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return nullptr;
    }
    auto p = std::unique_ptr<X11Probe>(new X11Probe(c, screenNo));
    if (!p->screen_) return nullptr;
    return p;
  }
  ~X11Probe() override { xcb_disconnect(c_); }

  bool hasScreenSaver() const { return screenSaver_; }

  std::optional<std::int64_t> inputIdleMs() override {
    if (!screenSaver_) return std::nullopt;
    auto* r = xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, screen_->root), nullptr);
    if (!r) return std::nullopt;
    const std::int64_t ms = r->ms_since_user_input;
    std::free(r);
    return ms;
  }

  std::optional<QPoint> cursorPos() override {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    if (!r) return std::nullopt;
    const QPoint p(r->root_x, r->root_y);
    std::free(r);
    return p;
  }

  std::optional<bool> foregroundFullScreen() override {
    if (!activeWindow_ || !state_) return std::nullopt;
    const auto active = windowProperty(screen_->root, activeWindow_, XCB_ATOM_WINDOW);
    if (active.empty() || active[0] == 0 || active[0] == screen_->root) return false;
    const xcb_window_t w = active[0];
    // The desktop (file manager's background window) is not a program.
    for (std::uint32_t type : windowProperty(w, windowType_, XCB_ATOM_ATOM))
      if (type == typeDesktop_) return false;
    for (std::uint32_t st : windowProperty(w, state_, XCB_ATOM_ATOM))
      if (st == stateFullScreen_) return true;
    // A window that covers the whole screen without asking for full screen counts as well.
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return false;
    auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, screen_->root, 0, 0), nullptr);
    bool covers = false;
    if (t) {
      const int left = std::max<int>(t->dst_x, 0), top = std::max<int>(t->dst_y, 0);
      const int right = std::min<int>(t->dst_x + g->width, screen_->width_in_pixels);
      const int bottom = std::min<int>(t->dst_y + g->height, screen_->height_in_pixels);
      covers = left == 0 && top == 0 && right == screen_->width_in_pixels && bottom == screen_->height_in_pixels;
      std::free(t);
    }
    std::free(g);
    return covers;
  }
  bool tellsFullScreen() const override { return activeWindow_ != 0 && state_ != 0; }

 private:
  X11Probe(xcb_connection_t* c, int screenNo) : c_(c) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem && i < screenNo; ++i) xcb_screen_next(&it);
    screen_ = it.rem ? it.data : nullptr;
    if (!screen_) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    screenSaver_ = ext && ext->present;
    activeWindow_ = atom("_NET_ACTIVE_WINDOW");
    state_ = atom("_NET_WM_STATE");
    stateFullScreen_ = atom("_NET_WM_STATE_FULLSCREEN");
    windowType_ = atom("_NET_WM_WINDOW_TYPE");
    typeDesktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    // Without a window manager that speaks EWMH there is no active window to ask about.
    if (windowProperty(screen_->root, activeWindow_, XCB_ATOM_WINDOW).empty()) activeWindow_ = 0;
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!r) return 0;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

  std::vector<std::uint32_t> windowProperty(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (!prop) return out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 64), nullptr);
    if (!r) return out;
    if (r->format == 32) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  bool screenSaver_ = false;
  xcb_atom_t activeWindow_ = 0, state_ = 0, stateFullScreen_ = 0, windowType_ = 0, typeDesktop_ = 0;
};
#endif

}  // namespace

std::unique_ptr<DesktopProbe> makeDesktopProbe() {
  if (waylandSession()) {
    if (auto p = SessionIdleProbe::open()) {
      qInfo("automatic presence: idle time from %s; no full-screen check in a Wayland session",
            qPrintable(p->sourceName()));
      return p;
    }
    qInfo("automatic presence: this Wayland desktop offers no idle monitor; automatic presence is off");
    return std::make_unique<BlindProbe>();
  }
#if MIRELO_HAVE_XCB
  if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) {
    if (auto p = X11Probe::open()) {
      if (!p->hasScreenSaver())
        qInfo("automatic presence: the X server has no screen-saver extension; idle time from the mouse only");
      return p;
    }
  }
  qInfo("automatic presence: no X display; idle time from the mouse only, no full-screen check");
#else
  qInfo("automatic presence: built without X11 support; idle time from the mouse only, no full-screen check");
#endif
  return std::make_unique<MouseOnlyProbe>();
}

}  // namespace mirelo::client
