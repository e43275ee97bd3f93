// The system-wide hot keys on a real X server (Xvfb, started here on a display of its own): the
// grab succeeds on a free key and is refused, with the reason, when another client holds it.
// Without X11 registration fails and says why. Skips when Xvfb is not installed.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QFile>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <QSignalSpy>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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
  ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() >= 2; }, 3000));
  QTest::qWait(100);
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toInt(), 2);
  EXPECT_EQ(spy[1][0].toInt(), 1);
  XCloseDisplay(typist);
  keys.unregisterAll();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A display of our own: Xvfb on a number derived from the process id.
  pid_t xvfb = 0;
  if (QFile::exists("/usr/bin/Xvfb")) {
    const int n = 200 + getpid() % 500;
    const QString socket = QString("/tmp/.X11-unix/X%1").arg(n);
    xvfb = fork();
    if (xvfb == 0) {
      execl("/usr/bin/Xvfb", "Xvfb", QString(":%1").arg(n).toLatin1().constData(), "-screen", "0", "640x480x24",
            "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !QFile::exists(socket); ++i) QThread::msleep(50);
    if (QFile::exists(socket)) display = QString(":%1").arg(n);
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
