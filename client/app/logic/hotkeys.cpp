/*
 * Grabs Ctrl+Alt+letter on the X11 root window and turns the resulting key presses into
 * activated(id). Registration records each grab's keycode, and the native event filter looks
 * incoming presses up in that list. Without an X11 connection registration fails and releasing
 * merely empties the list.
 */
#include "client/app/logic/hotkeys.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace mirelo::client {
namespace {

// Ctrl+Alt, with and without the lock modifiers that must not stop the key (Caps Lock, Num Lock).
constexpr std::uint16_t kBase = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// A passive grab matches the modifier state exactly, so one hot key takes four grabs, one for each
// lock combination.
constexpr std::uint16_t kLocks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

struct X11 {
  Display* display = nullptr;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
};

// All members stay null when there is no application object or its platform is not X11; callers
// test the connection.
X11 x11() {
  X11 x;
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!app) return x;
  x.display = app->display();
  x.connection = app->connection();
  if (x.display && x.connection) x.root = DefaultRootWindow(x.display);
  return x;
}

}  // namespace

GlobalHotKeys::GlobalHotKeys(QObject* parent) : QObject(parent) {}

GlobalHotKeys::~GlobalHotKeys() {
  unregisterAll();
  // The application object may already be gone when this destructor runs.
  if (filterInstalled_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool GlobalHotKeys::registerCtrlAlt(int id, char letter) {
  const QString key = QStringLiteral("Ctrl+Alt+%1").arg(QChar(letter));
  const X11 x = x11();
  if (!x.connection) {
    lastError_ = QStringLiteral("no X11 display (platform %1)").arg(QGuiApplication::platformName());
    qWarning("hot key %s not registered: %s", qPrintable(key), qPrintable(lastError_));
    return false;
  }
  // The letter must be upper case: 'Z' gives XK_a + 25, which is XK_z. Keycodes depend on the
  // keyboard, so the lookup can yield 0.
  const KeyCode code = XKeysymToKeycode(x.display, XK_a + (letter - 'A'));
  if (code == 0) {
    lastError_ = QStringLiteral("the keyboard has no such key");
    qWarning("hot key %s not registered: %s", qPrintable(key), qPrintable(lastError_));
    return false;
  }
  std::vector<xcb_void_cookie_t> cookies;
  // All four requests go out before the first reply is awaited; the checked form lets each refusal
  // be collected below instead of reaching the general error handling.
  for (std::uint16_t lock : kLocks)
    cookies.push_back(xcb_grab_key_checked(x.connection, 1, x.root, kBase | lock, code, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  bool refused = false;
  for (auto c : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(x.connection, c)) {
      refused = true;
      // The caller owns the error that xcb_request_check returns.
      std::free(e);
    }
  if (refused) {
    // Another program holds the key (BadAccess): release what we got and say so.
    for (std::uint16_t lock : kLocks) xcb_ungrab_key(x.connection, code, x.root, kBase | lock);
    // Ungrab requests only sit in the output buffer until it is flushed.
    xcb_flush(x.connection);
    lastError_ = QStringLiteral("the desktop refused the key grab (another program holds it)");
    qWarning("hot key %s not registered: %s", qPrintable(key), qPrintable(lastError_));
    return false;
  }
  if (!filterInstalled_) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    filterInstalled_ = true;
  }
  grabs_.push_back({id, code});
  lastError_.clear();
  return true;
}

void GlobalHotKeys::unregisterAll() {
  const X11 x = x11();
  if (x.connection) {
    for (const Grab& g : grabs_)
      for (std::uint16_t lock : kLocks) xcb_ungrab_key(x.connection, static_cast<xcb_keycode_t>(g.keycode), x.root, kBase | lock);
    xcb_flush(x.connection);
  }
  grabs_.clear();
}

bool GlobalHotKeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || grabs_.empty()) return false;
  auto* ev = static_cast<xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client, so it is masked off before comparing the
  // type.
  if ((ev->response_type & ~0x80) != XCB_KEY_PRESS) return false;
  auto* kp = reinterpret_cast<xcb_key_press_event_t*>(ev);
  // Lock bits are dropped, Shift and Mod4 are kept: Ctrl+Alt with Num Lock is 0x1C and becomes
  // 0x0C, equal to kBase, while an added Shift gives 0x0D and is no match.
  const std::uint16_t mods = kp->state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
  if (mods != kBase) return false;
  for (const Grab& g : grabs_)
    if (g.keycode == kp->detail) {
      emit activated(g.id);
      // True ends the event here, so Qt does not also deliver it as an ordinary key press.
      return true;
    }
  return false;
}

}  // namespace mirelo::client
