// The client in a Wayland session: its windows on a real compositor (weston without a screen,
// scripts/wayland.sh) and the desktop's services on a private session bus, where this program
// puts stand-ins of its own (the portal's Screenshot and GlobalShortcuts, GNOME's and KDE's idle
// monitors, the notification server) and checks what the client asked of them and what it did:
// the capture window on the portal's picture, "离开" after the idle time, popups as
// notifications with their click action, and the settings window saying what this desktop lacks.
// Against the real mirelo-server. Skips without the compositor (fails so under ./test.sh).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>
#include <memory>

#include "client/app/logic/desktop_notifier.h"
#include "client/app/logic/portal_shortcuts.h"
#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/capture/ui/screen_capture.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/presence.h"
#include "client/contacts/session_idle.h"
#include "client/core/desktop_session.h"
#include "client/office/ui/office_forms.h"
#include "client/testing/offscreen_app.h"
#include "client/testing/real_server.h"
#include "client/testing/recording_chat_host.h"
#include "client/testing/server_suite.h"
#include "desk.h"

using namespace mirelo;
using namespace mirelo::client;
using client::testing::RealServer;

namespace {

bool haveCompositor() { return !qEnvironmentVariableIsEmpty("MIRELO_TEST_WAYLAND_DISPLAY"); }

QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// One stand-in service: a bus name and an object answering every call through `answer`, on a
// connection of its own (so the client's calls really cross the bus). Calls are recorded.
class StandIn : public QDBusVirtualObject {
 public:
  using Answer = std::function<void(const QDBusMessage& call, const QDBusConnection& bus)>;
  StandIn(const QString& service, const QString& path, Answer answer)
      : bus_(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), service)),
        service_(service), path_(path), answer_(std::move(answer)) {
    ok_ = bus_.isConnected() && bus_.registerVirtualObject(path, this) && bus_.registerService(service);
  }
  ~StandIn() override {
    bus_.unregisterService(service_);
    bus_.unregisterObject(path_);
    QDBusConnection::disconnectFromBus(service_);
  }
  bool ok() const { return ok_; }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    calls.push_back(m);
    answer_(m, bus);
    return true;
  }
  // A signal of this service.
  void emitSignal(const QString& path, const QString& interface, const QString& name, const QVariantList& args) {
    QDBusMessage s = QDBusMessage::createSignal(path, interface, name);
    s.setArguments(args);
    bus_.send(s);
  }
  std::vector<QDBusMessage> calls;
  std::vector<QDBusMessage> callsOf(const QString& member) const {
    std::vector<QDBusMessage> out;
    for (const auto& c : calls)
      if (c.member() == member) out.push_back(c);
    return out;
  }

 private:
  QDBusConnection bus_;
  QString service_, path_;
  Answer answer_;
  bool ok_ = false;
};

// Where the portal answers a request with `handle_token`, for the caller of `call`.
QString requestPath(const QDBusMessage& call, const QVariantMap& options) {
  QString sender = call.service();
  sender.remove(0, 1).replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
      .arg(sender, options.value("handle_token").toString());
}

// The portal: Screenshot answers with `response` and `uri`; GlobalShortcuts only when
// `shortcuts` is on.
struct Portal {
  uint response = 0;
  QString uri;
  bool shortcuts = false;
  std::unique_ptr<StandIn> service;

  Portal() {
    service = std::make_unique<StandIn>(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        [this](const QDBusMessage& m, const QDBusConnection& bus) {
          const QString member = m.member();
          if (member == "Get") {  // org.freedesktop.DBus.Properties: the interfaces' versions
            const QString iface = m.arguments().value(0).toString();
            if (iface == "org.freedesktop.portal.GlobalShortcuts" && !shortcuts) {
              bus.send(m.createErrorReply(QDBusError::InvalidArgs, "No such interface"));
              return;
            }
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return;
          }
          if ((m.interface() == "org.freedesktop.portal.GlobalShortcuts" && !shortcuts) ||
              (member != "Screenshot" && member != "CreateSession" && member != "BindShortcuts")) {
            bus.send(m.createErrorReply(QDBusError::UnknownMethod, "No such method"));
            return;
          }
          const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().last());
          const QString handle = requestPath(m, options);
          bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
          QVariantMap results;
          uint code = 0;
          if (member == "Screenshot") {
            code = response;
            if (response == 0) results.insert("uri", uri);
          } else if (member == "CreateSession") {
            results.insert("session_handle", "/org/freedesktop/portal/desktop/session/standin/" +
                                                 options.value("session_handle_token").toString());
          }
          QDBusMessage s = QDBusMessage::createSignal(handle, "org.freedesktop.portal.Request", "Response");
          s << code << results;
          bus.send(s);
        });
  }
};

// The notification server: numbers its notifications from 1; refuses them while `refuse` is on.
struct NotificationServer {
  bool refuse = false;
  uint next = 1;
  std::unique_ptr<StandIn> service;

  NotificationServer() {
    service = std::make_unique<StandIn>(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        [this](const QDBusMessage& m, const QDBusConnection& bus) {
          if (m.member() == "GetCapabilities") {
            bus.send(m.createReply(QStringList{"body", "body-markup", "actions"}));
          } else if (m.member() == "Notify" && !refuse) {
            const uint replaces = m.arguments().value(1).toUInt();
            bus.send(m.createReply(replaces ? replaces : next++));
          } else {
            bus.send(m.createErrorReply(QDBusError::Failed, "refused"));
          }
        });
  }
  std::vector<QDBusMessage> notes() const { return service->callsOf("Notify"); }
  void click(uint id) {
    service->emitSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                        {id, QStringLiteral("default")});
  }
};

// GNOME's idle monitor or KDE's screen saver, answering `idleMs`.
struct IdleMonitor {
  qulonglong idleMs = 0;
  std::unique_ptr<StandIn> service;

  explicit IdleMonitor(SessionIdleProbe::Source source) {
    const bool mutter = source == SessionIdleProbe::Source::MutterIdleMonitor;
    service = std::make_unique<StandIn>(
        mutter ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver",
        mutter ? "/org/gnome/Mutter/IdleMonitor/Core" : "/org/freedesktop/ScreenSaver",
        [this, mutter](const QDBusMessage& m, const QDBusConnection& bus) {
          if (m.member() == (mutter ? "GetIdletime" : "GetSessionIdleTime"))
            bus.send(mutter ? m.createReply(idleMs) : m.createReply(uint(idleMs)));
          else
            bus.send(m.createErrorReply(QDBusError::UnknownMethod, "No such method"));
        });
  }
};

// The conversation window the capture flow reports into.
using Host = client::testing::RecordingChatHost;

using client::testing::Desk;

// The settings window's line for a desktop feature whose name starts with `name`.
QString featureLine(Desk& d, const QString& name) {
  d.w->openSettings();
  TSystemSetForm* f = d.w->settingsForm();
  if (!f) return {};
  QString out;
  for (const DesktopFeature& feature : d.c().desktopFeatures())
    if (feature.name.startsWith(name))
      for (QLabel* l : f->DesktopLines)
        if (l->text() == feature.text()) out = l->text();
  f->close();
  return out;
}

class Wayland : public client::testing::RealServerSuite<Wayland> {
 public:
  static bool wanted() { return haveCompositor(); }
  static client::testing::ServerOptions serverOptions() {
    auto o = client::testing::ServerOptions::withUsers(4);
    o.quiet = true;
    return o;
  }

 protected:
  void SetUp() override {
    if (!haveCompositor()) MIRELO_MISSING("no Wayland compositor and session bus (scripts/wayland.sh start DIR)");
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    ASSERT_TRUE(waylandSession());
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    ASSERT_TRUE(failure_.isEmpty()) << "mirelo-server: " << failure_.toStdString();
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
  }
  QTemporaryDir home_;
};

// A picture of known pixels, saved where the stand-in portal says it put the screenshot.
// As large as the compositor's screen (1280 x 800, scripts/wayland.sh).
QImage knownPicture() {
  QImage img(1280, 800, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixelColor(x, y, QColor(x % 256, y % 256, (x / 4 + y / 4) % 256));
  return img;
}

}  // namespace

// The capture window opens on the picture the portal answers with, asked for without its dialog;
// a cancelled request, an answer that is no local file and a desktop without the portal are each
// said in the conversation, and the conversation window comes back.
TEST_F(Wayland, CaptureThroughThePortal) {
  QTemporaryDir dir;
  const QString file = dir.filePath("Screenshot.png");
  ASSERT_TRUE(knownPicture().save(file));

  {
    Portal portal;
    ASSERT_TRUE(portal.service->ok());
    portal.uri = QUrl::fromLocalFile(file).toString();
    ScreenCapture cap;
    Host host;
    std::vector<QImage> sent;
    ASSERT_TRUE(cap.capture(host, 2, [&](const QImage& i) { sent.push_back(i); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cap.captureOpen(); }, 5000)) << host.lines.join('\n').toStdString();
    const auto calls = portal.service->callsOf("Screenshot");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].interface(), "org.freedesktop.portal.Screenshot");
    const QVariantMap options = qdbus_cast<QVariantMap>(calls[0].arguments().last());
    EXPECT_FALSE(options.value("interactive").toBool());
    EXPECT_FALSE(options.value("handle_token").toString().isEmpty());
    TCopyScreenForm* f = cap.form();
    ASSERT_TRUE(f);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f));
    EXPECT_TRUE(f->isFullScreen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return f->size() == QSize(1280, 800); }, 3000)) << f->width() << "x" << f->height();
    // The window shows the portal's picture: a selection sends those very pixels.
    // (A compositor lets nobody move the pointer: the moves are made with the button held.)
    QTest::mousePress(f, Qt::LeftButton, {}, {100, 50});
    QTest::mouseMove(f, {300, 250});
    const QColor under = knownPicture().pixelColor(300, 250);
    EXPECT_EQ(f->LblRGB()->text(),
              QStringLiteral("当前像素RGB值（%1、%2、%3）").arg(under.red()).arg(under.green()).arg(under.blue()));
    QTest::mouseRelease(f, Qt::LeftButton, {}, {300, 250});
    EXPECT_EQ(f->grab().toImage().pixelColor(700, 500), knownPicture().pixelColor(700, 500));
    QTest::keyClick(f, Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], knownPicture().copy(100, 50, 200, 200).convertToFormat(sent[0].format()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cap.captureOpen(); }, 3000));
    EXPECT_TRUE(host.lines.isEmpty());
  }

  struct Case {
    const char* name;
    bool portal;
    uint response;
    QString uri;
    QString said;
  } cases[] = {
      {"cancelled", true, 1, {}, "截屏已取消。"},
      {"refused", true, 2, {}, "桌面拒绝了截屏请求。"},
      {"not a file", true, 0, "https://example.invalid/shot.png", "桌面没有交回截屏的图片。"},
      {"no such file", true, 0, QUrl::fromLocalFile(dir.filePath("gone.png")).toString(), "桌面交回的截屏图片无法读取"},
      {"no portal", false, 0, {}, "此桌面没有提供截屏服务（xdg-desktop-portal）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Portal> portal;
    if (c.portal) {
      portal = std::make_unique<Portal>();
      portal->response = c.response;
      portal->uri = c.uri;
    }
    ScreenCapture cap;
    Host host;
    int sent = 0;
    ASSERT_TRUE(cap.capture(host, 2, [&](const QImage&) { ++sent; }));  // asked; the answer comes later
    EXPECT_FALSE(cap.capture(host, 2, [&](const QImage&) { ++sent; }));  // one at a time
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.lines.isEmpty(); }, 5000));
    EXPECT_FALSE(cap.captureOpen());
    EXPECT_FALSE(cap.waiting());
    EXPECT_TRUE(host.lines[0].contains(QStringLiteral("截屏失败：") + c.said)) << host.lines[0].toStdString();
    EXPECT_EQ(host.shown, 1);  // a window hidden for the picture comes back
    EXPECT_EQ(sent, 0);
  }
}

// Automatic "离开" from GNOME's and from KDE's idle monitor: the server's echo turns the own state
// "离开" once the desktop reports more than five minutes, and "联机" again on input. Without any
// idle monitor the option is not offered, the settings window says so, and a long time without
// the mouse over our windows changes nothing.
TEST_F(Wayland, AwayAfterTheIdleTime) {
  for (auto source : {SessionIdleProbe::Source::MutterIdleMonitor, SessionIdleProbe::Source::ScreenSaver}) {
    SCOPED_TRACE(source == SessionIdleProbe::Source::MutterIdleMonitor ? "mutter" : "screensaver");
    IdleMonitor idle(source);
    ASSERT_TRUE(idle.service->ok());
    Desk d(server_->port());
    ASSERT_TRUE(d.login("user1"));
    PresenceController& p = *d.c().presence();
    ASSERT_TRUE(p.idleKnown());
    EXPECT_FALSE(p.fullScreenKnown());
    ASSERT_TRUE(p.autoLeave());
    EXPECT_TRUE(d.w->MAutoLeave->isEnabled());
    EXPECT_FALSE(d.w->MAutoBusy->isEnabled());
    EXPECT_TRUE(d.w->MAutoBusy->text().contains(QStringLiteral("此桌面不支持")));
    EXPECT_TRUE(featureLine(d, QStringLiteral("若 5 分钟")).startsWith(QStringLiteral("可用：")));
    EXPECT_TRUE(featureLine(d, QStringLiteral("若正在运行全屏程序")).startsWith(QStringLiteral("此桌面不支持：")));

    idle.idleMs = PresenceController::kIdleAwayMs - 10000;
    p.STimerTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !idle.service->calls.empty(); }, 3000));
    QTest::qWait(200);
    p.STimerTimer();
    EXPECT_EQ(d.c().me()->StateText, "联机");
    idle.idleMs = PresenceController::kIdleAwayMs + 1000;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          p.STimerTimer();
          return d.c().me()->StateText == "离开";
        },
        5000));
    EXPECT_TRUE(p.AutoStateFlag());
    idle.idleMs = 200;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          p.STimerTimer();
          return d.c().me()->StateText == "联机";
        },
        5000));
  }

  Desk d(server_->port());
  ASSERT_TRUE(d.login("user1"));
  PresenceController& p = *d.c().presence();
  EXPECT_FALSE(p.idleKnown());
  EXPECT_FALSE(d.w->MAutoLeave->isEnabled());
  EXPECT_TRUE(d.w->MAutoLeave->text().contains(QStringLiteral("此桌面不支持")));
  EXPECT_EQ(featureLine(d, QStringLiteral("若 5 分钟")),
            QStringLiteral("此桌面不支持：桌面没有提供空闲时间的服务（GNOME 的 Mutter 或 KDE 的屏幕保护服务）"));
  for (int i = 0; i < 400; ++i) p.STimerTimer();  // more than five minutes of ticks
  EXPECT_EQ(p.idleMs(), 0);
  QTest::qWait(300);
  EXPECT_EQ(d.c().me()->StateText, "联机");
}

// Popups become notifications: a colleague coming online raises one with the popup's title and
// text that expires after the popup's seconds, and a click on it opens his conversation (shown
// here under the compositor, with the capture window on that desktop); the new-mail notice has no click action; a notification server that
// refuses leaves the popup window to show it.
TEST_F(Wayland, PopupsAsNotifications) {
  NotificationServer server;
  ASSERT_TRUE(server.service->ok());
  Desk me(server_->port(), {{"Login/Hint", "1"}});
  ASSERT_TRUE(me.login("user1"));
  ASSERT_TRUE(me.c().notifier() && me.c().notifier()->available());
  EXPECT_EQ(featureLine(me, QStringLiteral("消息提示框")), QStringLiteral("可用：由桌面的通知服务显示"));
  me.c().presence()->setSinceLogin([] { return std::int64_t(60000); });

  Desk colleague(server_->port(), {{"Login/Hint", "1"}});
  ASSERT_TRUE(colleague.login("user2"));
  const std::int32_t user2 = me.idOf("user2");
  const QString name = QString::fromStdString(me.c().directory().FindAccount(user2)->UserName);
  ASSERT_TRUE(QTest::qWaitFor([&] { return me.c().alerts().size() > 0; }, 5000));
  me.c().alerts().AlertTimerTimer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.notes().size() == 1 && me.c().notifier()->current() != 0; }, 5000));
  const QList<QVariant> a = server.notes()[0].arguments();
  EXPECT_EQ(a.value(3).toString(), QStringLiteral("系统信息"));
  EXPECT_EQ(a.value(4).toString(), (name + QStringLiteral(" 刚刚上线")).toHtmlEscaped());
  EXPECT_EQ(a.value(5).toStringList(), (QStringList{"default", QStringLiteral("打开")}));
  EXPECT_EQ(a.value(7).toInt(), me.c().settings().MsgTime * 1000);
  EXPECT_FALSE(me.w->msgForm()->isVisible());

  server.click(me.c().notifier()->current());
  TChatingForm* chat = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        chat = me.w->chatWindows().FindOrCreateChatWindow(TRecipientSet{me.c().me()->UserID, user2}, false);
        return chat && chat->isVisible();
      },
      5000));
  // A few lines of conversation for the picture.
  {
    const std::int32_t meId = me.c().me()->UserID;
    colleague.c().OpenContactConversation(meId);
    TChatingForm* other =
        colleague.w->chatWindows().FindOrCreateChatWindow(TRecipientSet{colleague.c().me()->UserID, meId}, false);
    ASSERT_TRUE(other);
    const QString hello = QStringLiteral("你好，Wayland 桌面上的截图和提示都正常了吗？");
    other->MsgInput->setPlainText(hello);
    other->SendInput();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat->chatDocument().document()->toPlainText().contains(hello); }, 10000));
    chat->MsgInput->setPlainText(QStringLiteral("都正常了：截屏走桌面门户，提示走桌面的通知服务。"));
    chat->SendInput();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chat));
    QTest::qWait(500);
    const QImage shot = chat->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(shotDir() + "/wayland-conversation.png"));
  }

  // The capture window of that conversation under the compositor, on the picture of this desktop
  // the portal hands over (the main window and the conversation), a selection made.
  {
    QImage desktop(1280, 800, QImage::Format_RGB32);
    desktop.fill(QColor(0x2E, 0x5C, 0x8A));
    QPainter paint(&desktop);
    paint.drawImage(60, 60, me.w->grab().toImage());
    paint.drawImage(520, 140, chat->grab().toImage());
    paint.end();
    QTemporaryDir tmp;
    ASSERT_TRUE(desktop.save(tmp.filePath("Screenshot.png")));
    Portal portal;
    portal.uri = QUrl::fromLocalFile(tmp.filePath("Screenshot.png")).toString();
    auto* cap = dynamic_cast<ScreenCapture*>(me.c().captureFlow());
    ASSERT_TRUE(cap);
    Host host;
    ASSERT_TRUE(cap->capture(host, user2, [](const QImage&) {}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cap->captureOpen(); }, 5000)) << host.lines.join('\n').toStdString();
    TCopyScreenForm* f = cap->form();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f));
    QTest::mousePress(f, Qt::LeftButton, {}, {510, 130});
    QTest::mouseMove(f, {1070, 440});
    QTest::mouseRelease(f, Qt::LeftButton, {}, {1070, 440});
    const QImage shot = f->grab().toImage();
    ASSERT_TRUE(shot.save(shotDir() + "/wayland-capture.png"));
    QTest::keyClick(f, Qt::Key_Escape);
    QTest::keyClick(f, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cap->captureOpen(); }, 3000));
  }

  // New mail: no sender, nothing to open; it replaces the notification shown.
  int previous = 1;
  me.c().newMailNotice(previous, 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.notes().size() == 2; }, 5000));
  const QList<QVariant> mail = server.notes()[1].arguments();
  EXPECT_EQ(mail.value(4).toString(), QStringLiteral("您收到 2 封新邮件"));
  EXPECT_TRUE(mail.value(5).toStringList().isEmpty());

  // Names are text: where the server reads markup, they are escaped.
  me.c().notifier()->show(QStringLiteral("系统信息"), QStringLiteral("<b>张三</b> & 李四 刚刚上线"), 1, 6, {}, {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.notes().size() == 3; }, 5000));
  EXPECT_EQ(server.notes()[2].arguments().value(4).toString(),
            QStringLiteral("&lt;b&gt;张三&lt;/b&gt; &amp; 李四 刚刚上线"));

  // A server that refuses: the popup window shows it after all.
  server.refuse = true;
  me.c().newMailNotice(previous, 4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return me.w->msgForm()->isVisible(); }, 5000));
  EXPECT_EQ(me.w->msgForm()->Message->text(), QStringLiteral("您收到 1 封新邮件"));
}

// A notice (system message) where no tray can blink: the notification names the sender and the
// subject, and a click on it opens the notice window on that notice.
TEST_F(Wayland, NoticeAsNotification) {
  NotificationServer server;
  ASSERT_TRUE(server.service->ok());
  Desk boss(server_->port()), staff(server_->port());
  ASSERT_FALSE(staff.w->Tray->isVisible());
  ASSERT_TRUE(boss.login("user1"));
  ASSERT_TRUE(staff.login("user2"));
  boss.w->officeUi().sendMessageTo(staff.c().me()->UserID, QStringLiteral("user2"));
  auto* f = qobject_cast<TFSendMsg*>(boss.w->officeUi().lastWindow.data());
  ASSERT_TRUE(f);
  f->EDTitle->setText(QStringLiteral("周五例会改到下午三点"));
  f->MemContent->setPlainText(QStringLiteral("会议室：三楼 301"));
  f->BtnSend->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.notes().size() == 1 && staff.c().notifier()->current() != 0; }, 5000));
  const QList<QVariant> a = server.notes()[0].arguments();
  EXPECT_EQ(a.value(3).toString(), QStringLiteral("系统消息"));
  EXPECT_EQ(a.value(4).toString(),
            QString::fromStdString(boss.c().me()->UserName) + QStringLiteral("：周五例会改到下午三点"));
  EXPECT_EQ(a.value(5).toStringList(), (QStringList{"default", QStringLiteral("打开")}));
  EXPECT_FALSE(staff.w->msgForm()->isVisible());

  server.click(staff.c().notifier()->current());
  TFSysInfo* info = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        info = qobject_cast<TFSysInfo*>(staff.w->officeUi().lastWindow.data());
        return info && info->isVisible();
      },
      5000));
  EXPECT_TRUE(info->GBTitle->title().contains(QStringLiteral("周五例会改到下午三点")));
}

// Global hot keys through the portal's GlobalShortcuts: both are bound with the keys asked for
// and the portal's Activated brings the main window back; a portal without the interface leaves
// them unavailable, and the settings window says so.
TEST_F(Wayland, HotKeysThroughThePortal) {
  {
    Portal portal;
    ASSERT_TRUE(portal.service->ok());
    Desk d(server_->port());
    ASSERT_TRUE(d.c().portalShortcuts());
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.c().portalShortcuts()->state() == PortalShortcuts::State::Unavailable; }, 5000));
    EXPECT_EQ(featureLine(d, QStringLiteral("全局热键")), QStringLiteral("此桌面不支持：此桌面不提供全局快捷键（GlobalShortcuts）"));
  }
  Portal portal;
  portal.shortcuts = true;
  Desk d(server_->port());
  PortalShortcuts& keys = *d.c().portalShortcuts();
  ASSERT_TRUE(QTest::qWaitFor([&] { return keys.state() == PortalShortcuts::State::Bound; }, 5000)) << keys.error().toStdString();
  const auto bind = portal.service->callsOf("BindShortcuts");
  ASSERT_EQ(bind.size(), 1u);
  const QString session = qdbus_cast<QDBusObjectPath>(bind[0].arguments().value(0)).path();
  EXPECT_TRUE(session.startsWith("/org/freedesktop/portal/desktop/session/"));
  // The shortcuts asked for: ids, descriptions and the keys we would like.
  const QDBusArgument list = bind[0].arguments().value(1).value<QDBusArgument>();
  QStringList asked;
  list.beginArray();
  while (!list.atEnd()) {
    QString id;
    QVariantMap props;
    list.beginStructure();
    list >> id >> props;
    list.endStructure();
    asked << id + "=" + props.value("preferred_trigger").toString();
  }
  list.endArray();
  EXPECT_EQ(asked, (QStringList{"open=CTRL+ALT+z", "restore=CTRL+ALT+w"}));
  EXPECT_TRUE(featureLine(d, QStringLiteral("全局热键")).startsWith(QStringLiteral("可用：")));
  {
    // The settings window's tab of this desktop, for the documentation.
    d.w->openSettings();
    TSystemSetForm* f = d.w->settingsForm();
    ASSERT_TRUE(f);
    f->Tabs->setCurrentWidget(f->DesktopTab);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f));
    ASSERT_TRUE(f->grab().toImage().save(shotDir() + "/wayland-settings-desktop.png"));
    f->close();
  }

  int restored = 0;
  QObject::connect(&d.c(), &ClientController::restoreMainWindowWanted, [&] { ++restored; });
  portal.service->emitSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
                             {QVariant::fromValue(QDBusObjectPath("/elsewhere")), QStringLiteral("restore"),
                              qulonglong(1), QVariantMap()});
  portal.service->emitSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts", "Activated",
                             {QVariant::fromValue(QDBusObjectPath(session)), QStringLiteral("restore"), qulonglong(2),
                              QVariantMap()});
  ASSERT_TRUE(QTest::qWaitFor([&] { return restored > 0; }, 5000));
  QTest::qWait(200);
  EXPECT_EQ(restored, 1);  // another session's shortcut is not ours
}

int main(int argc, char** argv) {
  // Onto the compositor and the bus scripts/wayland.sh started, or offscreen to skip.
  if (haveCompositor()) {
    qputenv("WAYLAND_DISPLAY", qgetenv("MIRELO_TEST_WAYLAND_DISPLAY"));
    qputenv("XDG_RUNTIME_DIR", qgetenv("MIRELO_TEST_XDG_RUNTIME_DIR"));
    qputenv("DBUS_SESSION_BUS_ADDRESS", qgetenv("MIRELO_TEST_DBUS_ADDRESS"));
    qputenv("QT_QPA_PLATFORM", "wayland");
  }
  mirelo::client::testing::prepareOffscreenApplication();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
