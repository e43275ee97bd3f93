// The client's windows, offscreen, against the fake server. Also takes the screenshots.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/app/user_detail_form.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/ui/contact_tree_view.h"
#include "client/core/colorize.h"
#include "client/core/settings_store.h"
#include "client/testing/fake_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::client::testing::FakeServer;

namespace {

// Into the build tree; MIRELO_SCREENSHOT_DIR=<source>/docs/screenshots refreshes the published ones.
void screenshot(QWidget* w, const QString& name) {
  // The macro inside quotes is not expanded, so the same name serves twice: the environment
  // variable wins, and the directory compiled into the test is used when it is unset or empty.
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  const QImage shot = w->grab().toImage();
  // A failing ASSERT here leaves only this helper. The calling test is marked failed but goes on,
  // so a bad screenshot does not hide the checks after it.
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(dir + "/" + name)) << (dir + "/" + name).toStdString();
}

// The settings dialog takes ports below 32768 only; ephemeral ports are above.
bool listenLow(FakeServer& s) {
  // The start depends on the process id, so test processes running side by side usually try
  // different ports: pid 12345 gives 20000 + 4345 = 24345. The counter is static and moves on
  // after a success too, so a second server in the same process gets another port. The first call
  // stays within 20000 to 29999, below the dialog's limit.
  static quint16 next = 20000 + static_cast<quint16>(QCoreApplication::applicationPid() % 8000);
  for (int i = 0; i < 2000; ++i)
    if (s.listen(next++)) return true;
  return false;
}

// Fixture for one window against one fake server, both in the test process. Members are destroyed
// in reverse order, so the window goes before the server it talks to and before the directory that
// holds its settings file. Presets belong before start(); raw() and the login helpers need a live
// window.
struct Ui : ::testing::Test {
  QTemporaryDir dir;
  FakeServer server{5};
  std::unique_ptr<TFMain> w;
  QStringList messages;

  void SetUp() override {
    ASSERT_TRUE(listenLow(server));
    // The variable applies to the whole process and outlives the test, but each Ui test sets it
    // anew to its own temporary directory before a window exists.
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  }
  QString iniPath() const { return dir.filePath("settings.ini"); }
  // The QSettings object writes its change to the file when it goes out of scope at the end of
  // this call, so a window started afterwards finds the value there.
  void preset(const QString& name, const QVariant& value) {
    QSettings s(iniPath(), QSettings::IniFormat);
    s.setValue(name, value);
  }
  // Reads what is really in the file, not what the window holds: the store is flushed first, then
  // a separate QSettings opens the file. A missing key also gives an empty string, so comparing
  // with "" does not tell absent from empty.
  QString raw(const QString& name) const {
    w->store().sync();
    return QSettings(iniPath(), QSettings::IniFormat).value(name).toString();
  }
  // May be called again after w.reset() to play a second run on the same settings file. Without
  // the reset the new window would be built while the old one still exists, because the assignment
  // deletes the old one last. The message hook and the short timings are set before
  // ActiveFormCreate(), so they already hold when a saved password starts a login.
  void start() {
    w = std::make_unique<TFMain>(ClientOptions{dir.path(), iniPath(), false});
    w->notify = [this](const QString& caption, const QString& text) { messages << caption + "/" + text; };
    w->session().setTimings({50000, 5000, 3000, 3});
    w->ActiveFormCreate();
  }
  void configureServer() {
    preset("Login/HostName", "127.0.0.1");
    preset("Login/ServerPort", QString::number(server.port()));
  }
  // Goes through the Return key in the password field, so the panel's own wiring and checks are
  // tested along with the login.
  void typeLogin(const QString& name, const QString& password) {
    w->loginPanel()->EDUserName->setText(name);
    w->loginPanel()->EDPassword->setText(password);
    QTest::keyClick(w->loginPanel()->EDPassword, Qt::Key_Return);
  }
  // Waiting runs the event loop, which the window needs to make progress. It returns as soon as
  // the login is done and gives up after five seconds.
  bool loggedIn() {
    return QTest::qWaitFor([&] { return w->session().loggedIn(); }, 5000);
  }
};

}  // namespace

TEST_F(Ui, FirstStartShowsTheLoginPanelAtTheRightEdge) {
  start();
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->loginPanel()->isVisible());
  EXPECT_EQ(w->width(), 416);
  const QRect work = w->screen()->availableGeometry();
  // Compares x + width on both sides because QRect::right() is one less: for x = 0 and width 800
  // it gives 799.
  EXPECT_EQ(w->x() + w->width(), work.x() + work.width());
  EXPECT_EQ(w->windowTitle(), "Mirelo客户端(企业版)");
  // The port stays stored as 0 until the settings dialog is confirmed, although that dialog shows
  // 9413 for it.
  EXPECT_EQ(raw("Login/ServerPort"), "0");
  EXPECT_EQ(raw("Login/LoginState"), "联机");
  EXPECT_EQ(w->LblMyState->text(), "未登录");
  QTest::qWait(50);
  screenshot(w.get(), "login-panel.png");

  // Closing hides into the tray; the tray menu then offers to open the window again.
  w->closeHidesToTray = true;
  w->close();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->MOpen->isVisible());
  w->restoreFromTray();
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->MOpen->isVisible());
  // Without a notification area the window is minimised instead, so it can still be found.
  w->closeHidesToTray = false;
  w->close();
  EXPECT_TRUE(w->isVisible());
  // Qt still reports a minimised window as visible, so this check is the one that tells it from a
  // window left open.
  EXPECT_TRUE(w->isMinimized());
}

TEST_F(Ui, SavedPasswordWithoutHostDoesNotLogIn) {
  preset("Login/SavePass", "1");
  preset("Login/UserName", "user1");
  start();
  // Gives an automatic login time to start from the event loop; checking at once would pass even
  // if one were about to begin.
  QTest::qWait(200);
  EXPECT_EQ(w->session().state(), ClientSession::State::LoggedOut);
  EXPECT_TRUE(w->loginPanel()->isVisible());
  EXPECT_EQ(w->loginPanel()->EDUserName->text(), "user1");
}

TEST_F(Ui, LoginButtonRules) {
  start();
  typeLogin("", "pass");
  EXPECT_EQ(messages.value(0), "提示/请输入用户名！");
  typeLogin("user1", "");
  // The count is still 1: an empty password is ignored silently, while an empty user name gets a
  // message.
  EXPECT_EQ(messages.size(), 1);
  EXPECT_FALSE(w->settingsForm());
  // No server configured: the settings dialog opens and nothing connects.
  typeLogin("user1", "pass");
  ASSERT_TRUE(w->settingsForm());
  EXPECT_TRUE(w->settingsForm()->isVisible());
  EXPECT_EQ(w->session().state(), ClientSession::State::LoggedOut);
  EXPECT_EQ(server.connections, 0);
}

TEST_F(Ui, SettingsDialogChecksAndStores) {
  start();
  w->openSettings();
  TSystemSetForm* f = w->settingsForm();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->windowTitle(), "系统设置");
  EXPECT_EQ(f->Tabs->currentIndex(), 1);
  EXPECT_EQ(f->EDServerPort->text(), "9413");  // stored 0
  EXPECT_FALSE(f->GBProxy->isEnabled());
  // Choosing a category fills in its usual port: 808 for 4 and 1080 for 3, the values the proxy
  // logins of the TLS tests use for HTTP and SOCKS5. Category 0 means no proxy and disables the
  // group.
  f->CBProxyCategory->setCurrentIndex(4);
  EXPECT_EQ(f->EDProxyPort->text(), "808");
  EXPECT_TRUE(f->GBProxy->isEnabled());
  f->CBProxyCategory->setCurrentIndex(3);
  EXPECT_EQ(f->EDProxyPort->text(), "1080");
  f->CBProxyCategory->setCurrentIndex(0);

  for (int i = 0; i < 3; ++i) {
    f->Tabs->setCurrentIndex(i);
    QTest::qWait(20);
    screenshot(f, QString("settings-tab%1.png").arg(i + 1));
  }

  f->EDHostName->setText("127.0.0.1");
  // 32768 is the first port refused and 32767 the last one taken, so the two attempts pin the
  // limit from both sides.
  f->EDServerPort->setText("32768");
  EXPECT_FALSE(f->OkClick());
  EXPECT_EQ(messages.value(0), "提示/端口号必须为大于0且小于32768的数字！");
  f->EDServerPort->setText("32767");
  f->CBDontPlaySound->setChecked(true);
  EXPECT_FALSE(f->BtnPickSound->isEnabled());
  f->CBDontAutoConnect->setChecked(true);
  f->EDAutoConnect->setText("never");  // ignored while reconnection is off
  EXPECT_TRUE(f->OkClick());
  EXPECT_EQ(raw("Login/ServerPort"), "32767");
  EXPECT_EQ(raw("Login/HostName"), "127.0.0.1");
  EXPECT_EQ(raw("Login/DontPlaySound"), "1");
  EXPECT_EQ(raw("Login/DontAutoConnect"), "1");
  // The default interval survives: the text "never" was neither refused nor stored.
  EXPECT_EQ(raw("Login/AutoConnectInterval"), "180");
  EXPECT_EQ(raw("Login/ProxyPort"), "1080");  // unchanged without a proxy
  EXPECT_EQ(raw("Login/MsgSound"), "Type.wav");

  // Pressing OK on a stored 0 stores the shown 9413.
  preset("Login/ServerPort", "0");
  w.reset();
  messages.clear();
  start();
  w->openSettings();
  w->settingsForm()->EDHostName->setText("srv");
  EXPECT_TRUE(w->settingsForm()->OkClick());
  EXPECT_EQ(raw("Login/ServerPort"), "9413");
}

TEST_F(Ui, LoginThroughThePanelAndChangeOfServer) {
  configureServer();
  start();
  w->loginPanel()->setPresence("忙碌");
  typeLogin("user1", "pass");
  ASSERT_TRUE(loggedIn());
  EXPECT_EQ(server.logins.at(0).StateText, "忙碌");
  // Password not saved: nothing of it stays behind, and the presence is not kept.
  EXPECT_EQ(raw("Login/SavePass"), "0");
  EXPECT_EQ(raw("Login/Password"), "");
  EXPECT_EQ(raw("Login/LoginState"), "联机");
  // The tree view: online accounts, then sub-departments, then offline ones in reverse order.
  EXPECT_EQ(w->controller().tree().dump(),
            QStringList({"总部", "  研发部", "    用户1（忙碌）", "    用户5", "    用户3", "  用户4", "  用户2"}));
  EXPECT_EQ(w->LblMyState->text(), "用户1（忙碌）");
  EXPECT_FALSE(w->loginPanel()->isVisible());
  EXPECT_EQ(w->Pages->tabText(w->Pages->currentIndex()), "公告");
  EXPECT_EQ(w->lastBalloonTitle, "登录成功");
  EXPECT_EQ(w->MConnect->text(), "登录(&I)");
  EXPECT_FALSE(w->MConnect->isEnabled());
  EXPECT_TRUE(w->MDisconnect->isEnabled());
  QTest::qWait(50);
  screenshot(w.get(), "main-window.png");

  // A presence change from the server reaches the list.
  server.broadcast(buildMessage(cmdUserState, TStateInfo{2, "离开", false, false, 0}));
  // User 2 was offline and last in the dump. Once present, the account moves to index 1, directly
  // under its department and ahead of the sub-department, because online accounts come first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->controller().tree().dump().value(1) == "  用户2（离开）"; }, 2000));

  // Changing only the popup time keeps the login.
  w->openSettings();
  w->settingsForm()->SEMsgTime->setValue(9);
  ASSERT_TRUE(w->settingsForm()->OkClick());
  w->settingsForm()->accept();
  EXPECT_TRUE(w->session().loggedIn());
  EXPECT_FALSE(w->questionBox());

  // Changing the port logs out and asks; "Yes" logs in again at the new place.
  FakeServer other(5);
  // The shared port counter has moved on, so this server gets a different port from the fixture's,
  // which is what makes the settings change count as a new server.
  ASSERT_TRUE(listenLow(other));
  w->openSettings();
  w->settingsForm()->EDServerPort->setText(QString::number(other.port()));
  ASSERT_TRUE(w->settingsForm()->OkClick());
  w->settingsForm()->accept();
  EXPECT_EQ(w->session().state(), ClientSession::State::LoggedOut);
  // This logout was deliberate, so no reconnection may run in the background while the question is
  // still open.
  EXPECT_FALSE(w->session().autoConnectTimer().isActive());
  ASSERT_TRUE(w->questionBox());
  EXPECT_EQ(w->questionBox()->text(), "服务器信息已改动，当前登录已注销，是否使用当前的帐号自动重新登录？");
  // The box does not block: accept() has already returned with the question showing, so the test
  // can answer it from here.
  w->questionBox()->done(QMessageBox::Yes);
  ASSERT_TRUE(loggedIn());
  EXPECT_EQ(other.logins.size(), 1u);
}

TEST_F(Ui, SavedPasswordLogsInAtStart) {
  configureServer();
  start();
  w->loginPanel()->CBSavePass->setChecked(true);
  typeLogin("user3", "pass");
  ASSERT_TRUE(loggedIn());
  EXPECT_EQ(raw("Login/SavePass"), "1");
  EXPECT_NE(raw("Login/Password"), "");
  EXPECT_NE(raw("Login/Password"), "pass");  // enciphered, never in the clear
  w.reset();
  start();  // a new run logs in by itself
  ASSERT_TRUE(loggedIn());
  // The last login is the second run's. That the server receives the plain "pass" shows that the
  // enciphered value in the file can be turned back.
  EXPECT_EQ(server.logins.back().UserCode, "user3");
  EXPECT_EQ(server.logins.back().Password, "pass");
}

TEST_F(Ui, PasswordDialogRenamesAndChangesThePassword) {
  configureServer();
  start();
  typeLogin("user2", "pass");
  ASSERT_TRUE(loggedIn());
  w->openNamePassword();
  TChangeNameAndPasswordForm* f = w->namePasswordForm();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->EDName->text(), "用户2");
  EXPECT_FALSE(f->BtnUpdate->isEnabled());
  f->EDOldPassword->setText("wrong");
  f->EDNewPassword->setText("secret");
  f->EDConfirm->setText("secret");
  EXPECT_TRUE(f->BtnUpdate->isEnabled());
  // The button only became enabled because the fields are filled in; the wrong old password is
  // found on the click, and nothing is sent for it, as the single rename counted below shows.
  f->UpdateClick();
  EXPECT_EQ(messages.value(0), "提示/原密码输入错误！");
  f->EDOldPassword->setText("pass");
  f->UpdateClick();
  EXPECT_TRUE(f->waiting());
  EXPECT_FALSE(f->BtnClose->isEnabled());
  // Asks the window for the form each time instead of using f, which may have been deleted once
  // the dialog closed. Do not touch f after this point.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->namePasswordForm() || !w->namePasswordForm()->isVisible(); }, 7000));
  EXPECT_EQ(messages.back(), "提示/更改呢称/密码成功！");
  ASSERT_EQ(server.renames.size(), 1u);
  EXPECT_EQ(server.renames[0].UserID, 2);
  EXPECT_EQ(server.renames[0].Password, "secret");
  // The running session's settings must take the new password, since the login below uses them
  // without anything being typed.
  EXPECT_EQ(w->settings().Password, "secret");
  EXPECT_EQ(w->directory().MyAccount()->UserName, "用户2");

  // The new password works at the next login.
  w->session().MDisconnectClick();
  w->session().ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  EXPECT_EQ(server.logins.back().Password, "secret");
}

TEST_F(Ui, PasswordDialogGivesUpWhenNoRenameArrives) {
  configureServer();
  start();
  typeLogin("user1", "pass");
  ASSERT_TRUE(loggedIn());
  w->openNamePassword();
  TChangeNameAndPasswordForm* f = w->namePasswordForm();
  // Fewer checks make the dialog give up soon enough for the three-second wait below. This has to
  // be set before the click that starts the waiting.
  f->maxChecks = 5;
  server.answerRenames = false;
  // With empty password fields the button is disabled, so it is enabled by hand to reach the
  // name-only update.
  f->BtnUpdate->setEnabled(true);
  f->UpdateClick();  // all password fields empty: only the name goes out
  // The account shows this placeholder while the rename is pending, so the old name has to be put
  // back when no answer comes.
  EXPECT_EQ(w->directory().MyAccount()->UserName, "正在更新呢称...");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 3000));
  EXPECT_EQ(messages.back(), "错误/更改呢称/密码失败（超时）！");
  ASSERT_EQ(server.renames.size(), 1u);
  EXPECT_EQ(server.renames[0].Password, "");
  EXPECT_EQ(w->directory().MyAccount()->UserName, "用户1");  // restored
  EXPECT_TRUE(f->BtnUpdate->isEnabled());
  EXPECT_TRUE(f->BtnClose->isEnabled());
  EXPECT_EQ(w->settings().Password, "pass");
}

TEST_F(Ui, ThemeTintsTheSkinBitmapsAndDefaultRestoresThem) {
  start();
  const QString skin = w->folders().SkinDir;
  // The untouched bitmaps lie in "dd"; applyTheme() writes the tinted or restored copies one level
  // up, in the skin directory itself.
  QDir().mkpath(skin + "dd");
  QImage grey(4, 4, QImage::Format_RGB888);
  grey.fill(qRgb(128, 128, 128));
  ASSERT_TRUE(grey.save(skin + "dd/main.bmp", "BMP"));
  QImage pic(4, 4, QImage::Format_RGB888);
  pic.fill(qRgb(1, 2, 3));
  ASSERT_TRUE(pic.save(skin + "dd/login.jpg", "JPG"));
  // The colour is stored per user, under "user1/Init", so a name is needed even though nobody is
  // logged in.
  w->settings().UserName = "user1";
  w->openSettings();
  TSystemSetForm* f = w->settingsForm();
  ASSERT_TRUE(f->applyTheme(14331218, false));
  // Masking drops the alpha byte, so only the colours are compared. The exact match is possible
  // because BMP is lossless; the JPEG is only checked for existence.
  EXPECT_EQ(QImage(skin + "main.bmp").pixel(0, 0) & 0xFFFFFF, qRgb(45, 155, 211) & 0xFFFFFF);
  EXPECT_EQ(raw("user1/Init/CustomColor"), "14331218");
  EXPECT_TRUE(f->BtnApply->isEnabled());
  ASSERT_TRUE(f->applyTheme(kDefaultSkinColour, true));
  EXPECT_EQ(QImage(skin + "main.bmp").pixel(0, 0) & 0xFFFFFF, qRgb(128, 128, 128) & 0xFFFFFF);
  EXPECT_TRUE(QFile::exists(skin + "login.jpg"));
  // Going back to the default restores the bitmaps but leaves the user's saved custom colour
  // alone.
  EXPECT_EQ(raw("user1/Init/CustomColor"), "14331218");
}

TEST(Program, SecondStartHandsOverToTheRunningInstance) {
  QTemporaryDir dir;
  // Both processes get the same home and settings file, so the second start meets the first one's
  // instance.
  const QStringList args{"--home", dir.path(), "--settings", dir.filePath("s.ini"), "--no-keychain"};
  QProcess first, second;
  first.start(MIRELO_CLIENT_BIN, args);
  ASSERT_TRUE(first.waitForStarted(5000));
  // The first instance is up once it has written its settings.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(dir.filePath("s.ini")); }, 10000));
  second.start(MIRELO_CLIENT_BIN, args);
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  first.terminate();
  // A first instance that ignores the polite request is killed, so it does not outlive the test or
  // keep using the temporary directory.
  if (!first.waitForFinished(5000)) first.kill();
}

TEST_F(Ui, RefusedLoginStaysOnThePanel) {
  configureServer();
  start();
  typeLogin("user1", "wrong");
  // Any balloon ends the wait, a success as well as a failure; the title checked next tells which
  // it was.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->lastBalloonTitle.isEmpty(); }, 5000));
  EXPECT_EQ(w->lastBalloonTitle, "登录失败");
  EXPECT_TRUE(w->loginPanel()->Notice->isVisible());
  EXPECT_EQ(w->loginPanel()->Notice->text(), "登录失败：请检查用户名和密码！");
  // A refused password must not arm the reconnect timer, or the same refused login would be
  // repeated.
  EXPECT_FALSE(w->session().autoConnectTimer().isActive());
  EXPECT_EQ(w->MConnect->text(), "登录(&I)");
  // The next attempt clears it.
  typeLogin("user1", "pass");
  ASSERT_TRUE(loggedIn());
  EXPECT_FALSE(w->loginPanel()->Notice->isVisible());
}

TEST_F(Ui, ExitLogsOutAndTheNextStartRestoresTheBounds) {
  configureServer();
  start();
  typeLogin("user1", "pass");
  ASSERT_TRUE(loggedIn());
  w->move(100, 80);
  bool quit = false;
  // Replaces the real quit, which would end the test program. The logout has happened when
  // ExitClick() returns, but the quit comes later through the event loop, hence the wait.
  w->quitApplication = [&] { quit = true; };
  w->ExitClick();
  EXPECT_EQ(w->session().state(), ClientSession::State::LoggedOut);
  EXPECT_FALSE(w->session().autoConnectTimer().isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return quit; }, 3000));
  EXPECT_FALSE(w->isVisible());
  // Compared with the window's actual position rather than 100, since the platform may place it
  // elsewhere than move() asked.
  EXPECT_EQ(raw("FormStore/Left"), QString::number(w->x()));
  EXPECT_EQ(raw("FormStore/Width"), "416");
  EXPECT_FALSE(raw("FormStore/Height").isEmpty());
  // Taken before the window is destroyed. The next run must open here and not at the right edge,
  // where a first start puts it.
  const int left = w->x(), top = w->y();
  w.reset();
  start();
  EXPECT_EQ(w->x(), left);
  EXPECT_EQ(w->y(), top);
}
