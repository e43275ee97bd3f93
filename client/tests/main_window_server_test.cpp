// The main window against the real mirelo-server (started here on loopback, seeded demo accounts:
// user1 may send notices, the others may not), offscreen, where no notification area exists:
// "发送短消息" in the menu, the password field after "注销", screen pictures and the automatic
// "忙碌", and what a notice does without a tray (popup, waiting count, the sender's confirmation,
// a notice log that cannot be written).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/capture/ui/screen_capture.h"
#include "client/contacts/presence.h"
#include "client/core/history_file.h"
#include "client/office/office_services.h"
#include "client/office/ui/office_forms.h"
#include "client/testing/real_server.h"
#include "client/testing/recording_chat_host.h"
#include "desk.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

using client::testing::RealServer;

QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// A desktop whose focused window always covers the screen.
struct FullScreenDesktop : DesktopProbe {
  std::optional<std::int64_t> inputIdleMs() override { return 0; }
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  std::optional<bool> foregroundFullScreen() override { return true; }
};

// The conversation window the capture flow reports into.
using Host = client::testing::RecordingChatHost;

using client::testing::Desk;

class MainWindowServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RealServer;
    why_.clear();
    if (!server_->launch(client::testing::ServerOptions::withUsers(4), why_)) why_ = "mirelo-server: " + why_;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The server is part of the test: one that cannot start fails it.
    ASSERT_TRUE(why_.isEmpty()) << why_.toStdString();
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
    HistoryWriteReporter::instance().reset();
  }
  QTemporaryDir home_;
  static inline RealServer* server_ = nullptr;
  static inline QString why_;
};

}  // namespace

// "发送短消息" is in the menu (the tray's and the main window's are one), enabled only while logged
// in with a SendID above 0, and opens an empty notice. After "注销" the password field is empty
// unless "保存密码" is ticked.
TEST_F(MainWindowServer, SendMessageEntryAndThePasswordAfterLogout) {
  struct Case {
    const char* user;
    bool savePassword;
    bool maySend;
  } cases[] = {{"user1", false, true}, {"user2", true, false}, {"user3", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Desk d(server_->port());
    TFMain& w = *d.w;
    ASSERT_TRUE(w.MSendMsg);
    EXPECT_EQ(w.MSendMsg->text(), QStringLiteral("发送短消息"));
    EXPECT_TRUE(w.PopFile->actions().contains(w.MSendMsg));
    EXPECT_FALSE(w.MSendMsg->isEnabled());
    ASSERT_TRUE(d.login(c.user, c.savePassword));
    EXPECT_EQ(w.MSendMsg->isEnabled(), c.maySend);
    if (c.maySend) {
      if (std::string(c.user) == "user1") {
        // The entry as the user sees it, in the menu of "文件".
        w.resize(300, 500);
        w.show();
        w.PopFile->popup(w.mapToGlobal(QPoint(10, 40)));
        w.PopFile->setActiveAction(w.MSendMsg);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.PopFile));
        const QImage shot = w.PopFile->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(shotDir() + "/main-menu-send-message.png"));
        w.PopFile->hide();
      }
      w.MSendMsg->trigger();
      auto* f = qobject_cast<TFSendMsg*>(w.officeUi().lastWindow.data());
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->isVisible());
      EXPECT_TRUE(f->EDReceiver->text().isEmpty());
      EXPECT_TRUE(f->SendTargets.empty());
      EXPECT_TRUE(f->BtnSend->isVisible());
      f->close();
    }
    w.MDisconnect->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.session().loggedIn(); }, 5000));
    EXPECT_FALSE(w.MSendMsg->isEnabled());
    EXPECT_EQ(w.loginPanel()->EDPassword->text(), c.savePassword ? QStringLiteral("pass") : QString());
    EXPECT_EQ(w.loginPanel()->EDUserName->text(), QString::fromUtf8(c.user));
  }
}

// The capture window is no full-screen program: while it is up the automatic "忙碌" stays away;
// once it is gone a full-screen window sets it as before.
TEST_F(MainWindowServer, ScreenPictureDoesNotTurnThePresenceBusy) {
  Desk d(server_->port());
  TFMain& w = *d.w;
  ASSERT_TRUE(d.login("user3"));
  PresenceController& p = *w.controller().presence();
  ASSERT_TRUE(p.autoBusy());
  p.setDesktopProbe(std::make_unique<FullScreenDesktop>());
  auto* capture = dynamic_cast<ScreenCapture*>(w.controller().captureFlow());
  ASSERT_TRUE(capture);
  capture->setGrabber([] {
    QImage img(320, 200, QImage::Format_RGB32);
    img.fill(Qt::darkCyan);
    return img;
  });
  Host host;
  ASSERT_TRUE(capture->capture(host, 2, [](const QImage&) {}));
  p.STimerTimer();
  EXPECT_FALSE(p.AutoStateFlag());
  EXPECT_EQ(w.controller().me()->StateText, "联机");

  QTest::keyClick(capture->form(), Qt::Key_Escape);  // nothing selected: closes
  ASSERT_TRUE(QTest::qWaitFor([&] { return !capture->captureOpen(); }, 3000));
  p.STimerTimer();
  EXPECT_TRUE(p.AutoStateFlag());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.controller().me()->StateText == "忙碌"; }, 5000));
}

// Without a notification area: a notice pops up and the title counts it until it is read; its
// text opens the notice window. The sender is told that it went out. A notice log that cannot be
// written is said once (status strip), and the notices still arrive and show.
TEST_F(MainWindowServer, NoticeWithoutTray) {
  Desk boss(server_->port()), staff(server_->port());
  ASSERT_FALSE(staff.w->Tray->isVisible());
  ASSERT_TRUE(boss.login("user1"));
  ASSERT_TRUE(staff.login("user2"));
  const std::int32_t staffId = staff.w->controller().me()->UserID;
  // The staff's notice log is blocked by a folder of its name.
  const QString log = noticeLogPath(staff.w->folders().MsgDir, QStringLiteral("user2"));
  ASSERT_TRUE(QDir().mkpath(log));
  QSignalSpy failures(&HistoryWriteReporter::instance(), &HistoryWriteReporter::writeFailed);

  for (const char* subject : {"周五例会改到下午三点", "请提交周报"}) {
    SCOPED_TRACE(subject);
    boss.w->officeUi().sendMessageTo(staffId, QStringLiteral("user2"));
    auto* f = qobject_cast<TFSendMsg*>(boss.w->officeUi().lastWindow.data());
    ASSERT_TRUE(f);
    f->EDTitle->setText(QString::fromUtf8(subject));
    f->MemContent->setPlainText(QStringLiteral("会议室：三楼 301"));
    boss.w->lastBalloonText.clear();
    f->BtnSend->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boss.w->lastBalloonText.isEmpty(); }, 5000));
    EXPECT_EQ(boss.w->lastBalloonTitle, QStringLiteral("消息发送"));
    EXPECT_EQ(boss.w->lastBalloonText, noticeSentText(1, 1));
    EXPECT_TRUE(boss.w->statusBar()->currentMessage().contains(noticeSentText(1, 1)));

    TMsgForm* popup = staff.w->msgForm();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->Message->text().contains(QString::fromUtf8(subject)); }, 5000));
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->Title->text(), QStringLiteral("系统消息"));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return staff.w->windowTitle().contains(QStringLiteral("2 条新消息")); }, 3000))
      << staff.w->windowTitle().toStdString();
  EXPECT_EQ(staff.w->waitingItems(), 2);
  EXPECT_EQ(failures.size(), 1);  // two notices, one file: said once
  EXPECT_EQ(staff.w->lastBalloonTitle, QStringLiteral("记录保存失败"));

  // The popup's text opens the notice window; reading both empties the count.
  TMsgForm* popup = staff.w->msgForm();
  QTest::mouseClick(popup->Message, Qt::LeftButton, {}, popup->Message->rect().center());
  auto* info = qobject_cast<TFSysInfo*>(staff.w->officeUi().lastWindow.data());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isVisible());
  EXPECT_TRUE(info->GBTitle->title().contains(QStringLiteral("周五例会改到下午三点")));
  info->BtnNext->click();
  info->BtnBack->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return staff.w->windowTitle() == kAppTitle; }, 3000));
  EXPECT_EQ(staff.w->waitingItems(), 0);
}
