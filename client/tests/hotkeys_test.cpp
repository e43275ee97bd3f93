// The system-wide hot keys and the desktop probe of automatic presence on a real X server (Xvfb,
// started here on a display of its own): the grab succeeds on a free key and is refused, with the
// reason, when another client holds it; the probe reads the input idle time and judges the active
// window (the test plays the window manager). Without X11 registration fails and says why. Skips
// when Xvfb is not installed, and fails so under ./test.sh (MIRELO_REQUIRE_ALL=1); an Xvfb that
// does not start is a failure.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QFile>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <QSignalSpy>

// Before X11's headers, whose macros (Success, None) clash with the protocol's field names.
#include "client/contacts/presence.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/Xatom.h>
#include <xcb/xcb.h>

#include "client/app/logic/hotkeys.h"

using namespace mirelo::client;

namespace {
QString display;
}

TEST(HotKeys, GrabsAFreeKeyAndNamesARefusal) {
  if (display.isEmpty()) GTEST_SKIP() << "no Xvfb";
  GlobalHotKeys keys;
  EXPECT_TRUE(keys.registerCtrlAlt(1, 'Z'));
  EXPECT_TRUE(keys.lastError().isEmpty());

  // Another program takes Ctrl+Alt+W first: our grab is refused and says so.
  Display* other = XOpenDisplay(display.toLatin1().constData());
  ASSERT_NE(other, nullptr);
  const KeyCode w = XKeysymToKeycode(other, XK_w);
  XGrabKey(other, w, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_FALSE(keys.registerCtrlAlt(2, 'W'));
  EXPECT_TRUE(keys.lastError().contains("refused")) << keys.lastError().toStdString();
  XCloseDisplay(other);

  // Once the other program is gone the key is free again.
  EXPECT_TRUE(keys.registerCtrlAlt(2, 'W'));

  // A real key press from anywhere on the desktop reaches us as the key's id; other combinations
  // do not.
  QSignalSpy spy(&keys, &GlobalHotKeys::activated);
  Display* typist = XOpenDisplay(display.toLatin1().constData());
  ASSERT_NE(typist, nullptr);
  auto press = [&](std::initializer_list<KeySym> chord) {
    for (KeySym k : chord) XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, k), True, CurrentTime);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it)
      XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, *it), False, CurrentTime);
    XSync(typist, False);
  };
  press({XK_Control_L, XK_Alt_L, XK_w});
  press({XK_Control_L, XK_z});
  press({XK_Control_L, XK_Alt_L, XK_z});
  // Ctrl+Alt+W once more fences the run: whatever the two chords before it set off has arrived
  // before it does.
  press({XK_Control_L, XK_Alt_L, XK_w});
  ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() >= 3 && spy.last()[0].toInt() == 2; }, 10000)) << spy.size();
  ASSERT_EQ(spy.size(), 3);
  EXPECT_EQ(spy[0][0].toInt(), 2);
  EXPECT_EQ(spy[1][0].toInt(), 1);
  XCloseDisplay(typist);
  keys.unregisterAll();
}

// The idle time is the X server's: a key press sets it back to about nothing, and it grows again.
// The active window, as the window manager names it: one that asks for full screen or covers the
// screen is full screen, the desktop's own window (however large) and a small window are not.
TEST(DesktopProbeX11, IdleTimeAndTheActiveWindow) {
  if (display.isEmpty()) GTEST_SKIP() << "no Xvfb";
  Display* x = XOpenDisplay(display.toLatin1().constData());
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  const Atom state = XInternAtom(x, "_NET_WM_STATE", False);
  const Atom fullScreen = XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False);
  const Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktopType = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  auto setAtom = [&](Window w, Atom prop, Atom propType, unsigned long value) {
    XChangeProperty(x, w, prop, propType, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
  };
  const int width = DisplayWidth(x, DefaultScreen(x)), height = DisplayHeight(x, DefaultScreen(x));
  auto window = [&](int w, int h) { return XCreateSimpleWindow(x, root, 0, 0, w, h, 0, 0, 0); };
  // A window manager has named an active window before the probe looks.
  setAtom(root, active, XA_WINDOW, root);
  XSync(x, False);

  auto probe = makeDesktopProbe();
  ASSERT_TRUE(probe->cursorPos().has_value());

  QElapsedTimer sincePress;
  sincePress.start();
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), True, CurrentTime);
  XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Shift_L), False, CurrentTime);
  XSync(x, False);
  auto idle = probe->inputIdleMs();
  ASSERT_TRUE(idle.has_value()) << "no screen-saver extension in Xvfb";
  // Bounded by the time that really passed since the press, however loaded the machine is.
  EXPECT_LE(*idle, sincePress.elapsed() + 5);
  QTest::qWait(300);
  idle = probe->inputIdleMs();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 250);

  const Window fullScreenSmall = window(100, 100);
  setAtom(fullScreenSmall, state, XA_ATOM, fullScreen);
  const Window desktop = window(width, height);
  setAtom(desktop, type, XA_ATOM, desktopType);
  const Window covering = window(width, height);
  const Window small = window(100, 100);
  struct Case { const char* name; Window w; bool full; };
  const Case cases[] = {{"asks for full screen", fullScreenSmall, true},
                        {"the desktop, screen-sized", desktop, false},
                        {"covers the screen", covering, true},
                        {"a small window", small, false},
                        {"none (the root)", root, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAtom(root, active, XA_WINDOW, c.w);
    XSync(x, False);
    const auto full = probe->foregroundFullScreen();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, c.full);
  }
  XCloseDisplay(x);

  // Without a display the mouse is all there is: no idle time, no full-screen judgement.
  const QByteArray saved = qgetenv("DISPLAY");
  qunsetenv("DISPLAY");
  auto mouseOnly = makeDesktopProbe();
  qputenv("DISPLAY", saved);
  EXPECT_FALSE(mouseOnly->inputIdleMs().has_value());
  EXPECT_FALSE(mouseOnly->foregroundFullScreen().has_value());
  EXPECT_TRUE(mouseOnly->cursorPos().has_value());
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A display of our own: Xvfb on a number derived from the process id.
  pid_t xvfb = 0;
  const bool requireAll = qEnvironmentVariable("MIRELO_REQUIRE_ALL") == QLatin1String("1");
  if (!QFile::exists("/usr/bin/Xvfb") && requireAll) {
    std::fprintf(stderr, "Xvfb is not installed (./test.sh installs it)\n");
    return 1;
  }
  if (QFile::exists("/usr/bin/Xvfb")) {
    const int n = 200 + getpid() % 500;
    const QString socket = QString("/tmp/.X11-unix/X%1").arg(n);
    xvfb = fork();
    if (xvfb == 0) {
      execl("/usr/bin/Xvfb", "Xvfb", QString(":%1").arg(n).toLatin1().constData(), "-screen", "0", "640x480x24",
            "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 600 && !QFile::exists(socket); ++i) QThread::msleep(50);
    if (!QFile::exists(socket)) {
      std::fprintf(stderr, "Xvfb did not start on :%d\n", n);
      kill(xvfb, SIGKILL);
      waitpid(xvfb, nullptr, 0);
      return 1;
    }
    display = QString(":%1").arg(n);
  }
  int rc = 0;
  {
    if (!display.isEmpty()) {
      qputenv("DISPLAY", display.toLatin1());
      qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    if (display.isEmpty()) {
      // No X11: registration fails and says why.
      GlobalHotKeys keys;
      if (keys.registerCtrlAlt(1, 'Z') || !keys.lastError().contains("no X11")) rc = 1;
    }
    rc |= RUN_ALL_TESTS();
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return rc;
}
