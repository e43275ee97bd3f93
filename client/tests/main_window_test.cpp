// The main window's services, offscreen, against the fake server: the alert queue and the popup,
// the tray's waiting list, "消息提示", and the contact commands.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QInputDialog>
#include <QLineEdit>
#include <QApplication>
#include "protocol/datetime.h"
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/app/user_detail_form.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/ui/contact_tree_view.h"
#include "client/core/settings_store.h"
#include "client/testing/fake_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::client::testing::FakeServer;

namespace {

// A conversation window as the tray sees it: hidden until shown, recording the order of showing.
struct FakeChat : ConversationWindow {
  FakeChat(std::vector<std::int32_t> who, QStringList* log) : who(std::move(who)), log(log) {}
  bool isShown() const override { return shown; }
  void showAndFocus() override {
    shown = true;
    *log << QString("show %1").arg(who.back());
  }
  void sendFile(const QString& path) override { *log << QString("file %1 %2").arg(who.back()).arg(path); }
  void startAudio() override { *log << QString("audio %1").arg(who.back()); }
  void startVideo() override { *log << QString("video %1").arg(who.back()); }
  std::vector<std::int32_t> who;
  QStringList* log;
  bool shown = false;
};

struct FakeChats : ConversationProvider {
  ConversationWindow* FindOrCreateChatWindow(const std::vector<std::int32_t>& p) override {
    for (auto& w : windows)
      if (w->who == p) return w.get();
    windows.push_back(std::make_unique<FakeChat>(p, &log));
    return windows.back().get();
  }
  std::vector<std::unique_ptr<FakeChat>> windows;
  QStringList log;
};

struct MainWindow : ::testing::Test {
  QTemporaryDir dir;
  FakeServer server{5};
  std::unique_ptr<TFMain> w;
  QStringList messages;
  QStringList sounds;
  FakeChats chats;

  void SetUp() override {
    ASSERT_TRUE(server.listen());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    preset("Login/HostName", "127.0.0.1");
    preset("Login/ServerPort", QString::number(server.port()));
  }
  void TearDown() override {
    w.reset();
  }
  QString iniPath() const { return dir.filePath("settings.ini"); }
  void preset(const QString& name, const QVariant& value) {
    QSettings s(iniPath(), QSettings::IniFormat);
    s.setValue(name, value);
  }
  QString raw(const QString& name) const {
    w->store().sync();
    return QSettings(iniPath(), QSettings::IniFormat).value(name).toString();
  }
  void start() {
    w = std::make_unique<TFMain>(ClientOptions{dir.path(), iniPath(), false});
    w->notify = [this](const QString& caption, const QString& text) { messages << caption + "/" + text; };
    w->controller().soundSink = [this](const QString& path) { sounds << QFileInfo(path).fileName(); };
    w->controller().setConversationProvider(&chats);
    w->ActiveFormCreate();
  }
  void login(const QString& name = "user1") {
    start();
    w->loginPanel()->EDUserName->setText(name);
    w->loginPanel()->EDPassword->setText("pass");
    w->LoginClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().loggedIn(); }, 5000));
  }
  QModelIndex node(const QString& text) {
    ContactTreeModel& m = w->controller().tree();
    const QModelIndexList found =
        m.match(m.index(0, 0), Qt::DisplayRole, text, 1, Qt::MatchExactly | Qt::MatchRecursive);
    return found.value(0);
  }
  void doubleClick(const QModelIndex& i) {
    w->TrevUserList->scrollTo(i);
    const QRect r = w->TrevUserList->visualRect(i);
    QTest::mouseDClick(w->TrevUserList->viewport(), Qt::LeftButton, {}, r.center());
  }
};

}  // namespace

// Two alerts within the alert delay: both sounds start in queue order, the popup ends up showing
// the second. With sounds switched off nothing plays and the popup still shows.
TEST_F(MainWindow, AlertsOfOneBurstPlayInOrderAndThePopupShowsTheLast) {
  struct Case {
    bool dontPlaySound;
    QStringList sounds;
  };
  const Case cases[] = {{false, {"in.wav", "out.wav"}}, {true, {}}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dontPlaySound);
    sounds.clear();
    w->settings().DontPlaySound = c.dontPlaySound;
    AlertQueue& q = w->controller().alerts();
    q.push({"系统信息", "用户2 刚刚上线", "in.wav", 1, 2});
    EXPECT_TRUE(q.timer().isActive());
    EXPECT_EQ(q.timer().interval(), 8000);
    QTest::qWait(20);
    q.push({"系统信息", "用户3 刚刚离线", "out.wav", 1, 3});
    EXPECT_TRUE(sounds.isEmpty());  // nothing before the timer
    EXPECT_EQ(w->msgForm()->phase(), TMsgForm::Phase::Hidden);
    q.AlertTimerTimer();
    EXPECT_EQ(sounds, c.sounds);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.timer().isActive());
    TMsgForm* p = w->msgForm();
    EXPECT_TRUE(p->isVisible());
    EXPECT_EQ(p->Title->text(), "系统信息");
    EXPECT_EQ(p->Message->text(), "用户3 刚刚离线");
    EXPECT_EQ(p->sender(), 3);
    EXPECT_EQ(p->size(), QSize(183, 125));
    p->closePopup();
  }
}

// The popup slides up into the work area's lower right corner without taking the focus, stays,
// slides down and closes.
TEST_F(MainWindow, PopupSlidesUpStaysAndSlidesAway) {
  start();
  TMsgForm* p = w->msgForm();
  EXPECT_TRUE(p->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(p->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(p->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  p->setStaySeconds(1);
  p->ShowPopup("系统信息", "您收到 2 封新邮件", 0, 1);
  const QRect work = p->screen()->availableGeometry();
  EXPECT_EQ(p->x() + p->width(), work.x() + work.width() - 3);
  EXPECT_EQ(p->y(), work.y() + work.height() + 10);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->phase() == TMsgForm::Phase::Up; }, 3000));
  EXPECT_EQ(p->y() + p->height(), work.y() + work.height());
  EXPECT_NE(QApplication::focusWidget(), p);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->phase() == TMsgForm::Phase::Hidden; }, 5000));
  EXPECT_FALSE(p->isVisible());
}

// A click on the text opens the sender's conversation (never the own one); without a sender, or
// anywhere else on the popup, it only closes.
TEST_F(MainWindow, PopupClicks) {
  struct Case {
    const char* name;
    std::int32_t sender;
    bool onText;
    QStringList opened;
  };
  const Case cases[] = {
      {"text, sender 3", 3, true, {"show 3"}},
      {"text, no sender", 0, true, {}},
      {"text, own account", 1, true, {}},
      {"elsewhere, sender 3", 3, false, {}},
  };
  login("user1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chats.log.clear();
    for (auto& cw : chats.windows) cw->shown = false;
    TMsgForm* p = w->msgForm();
    p->ShowPopup("系统信息", "用户 刚刚上线", c.sender, 1);
    QWidget* target = c.onText ? static_cast<QWidget*>(p->Message) : static_cast<QWidget*>(p->CloseImage);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    EXPECT_EQ(chats.log, c.opened);
    EXPECT_EQ(p->phase(), TMsgForm::Phase::Hidden);
    EXPECT_FALSE(p->isVisible());
  }
  EXPECT_TRUE(messages.isEmpty());
}

// Three hidden conversation windows waiting: one double click on the tray opens one of them,
// oldest first; after the last the animation stops and the main window appears.
TEST_F(MainWindow, TrayWaitingListOpensOneWindowPerDoubleClick) {
  login("user1");
  w->closeHidesToTray = true;
  w->close();
  ASSERT_FALSE(w->isVisible());
  EXPECT_TRUE(w->MOpen->isVisible());
  ClientController& c = w->controller();
  FakeChat* a = static_cast<FakeChat*>(chats.FindOrCreateChatWindow({1, 3}));
  FakeChat* b = static_cast<FakeChat*>(chats.FindOrCreateChatWindow({1, 5}));
  FakeChat* d = static_cast<FakeChat*>(chats.FindOrCreateChatWindow({1, 2}));
  for (FakeChat* x : {a, b, d, a}) c.QueueForTray(x);  // a window is queued once
  EXPECT_EQ(c.waitingList().size(), 3u);
  EXPECT_EQ(c.trayAnimator().animation(), TrayAnimator::Animation::MsgAlert);
  for (const char* expected : {"show 3", "show 5"}) {
    w->TrayIconDblClick();
    EXPECT_EQ(chats.log.back(), expected);
    EXPECT_TRUE(c.trayAnimator().animating());
    EXPECT_FALSE(w->isVisible());
  }
  w->TrayIconDblClick();
  EXPECT_EQ(chats.log, QStringList({"show 3", "show 5", "show 2"}));
  EXPECT_FALSE(c.trayAnimator().animating());
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->MOpen->isVisible());
  // A shown window is not queued again.
  c.QueueForTray(a);
  EXPECT_TRUE(c.waitingList().empty());
}

// "消息提示": each click toggles and stores "0"/"1" at once; Esc switches it off without storing.
TEST_F(MainWindow, HintTogglesAndStores) {
  preset("Login/Hint", "1");
  start();
  EXPECT_TRUE(w->MHint->isChecked());
  w->MHint->trigger();
  EXPECT_FALSE(w->MHint->isChecked());
  EXPECT_FALSE(w->settings().Hint);
  EXPECT_EQ(raw("Login/Hint"), "0");
  w->MHint->trigger();
  EXPECT_TRUE(w->MHint->isChecked());
  EXPECT_EQ(raw("Login/Hint"), "1");
  QTest::keyClick(w.get(), Qt::Key_Escape);
  EXPECT_FALSE(w->MHint->isChecked());
  EXPECT_FALSE(w->settings().Hint);
  EXPECT_EQ(raw("Login/Hint"), "1");
}

// The contact commands on the own account say why they do nothing; on a colleague they act.
TEST_F(MainWindow, ContactCommandsOnTheOwnAccount) {
  struct Case {
    ContactCommand command;
    QString message;  // empty: it acts
  };
  const Case cases[] = {
      {ContactCommand::Talk, "提示/不能与您自己对话！"},
      {ContactCommand::SendFile, "提示/不能给您自己发送文件！"},
      {ContactCommand::Audio, "提示/不能与您自己进行音频对话！"},
      {ContactCommand::Video, "提示/不能与您自己进行视频对话！"},
      {ContactCommand::History, "提示/不存在与您自己的对话记录！"},
      {ContactCommand::SendFileMenu, "提示/不能与您自己对话！"},
  };
  login("user1");
  for (const Case& c : cases) {
    messages.clear();
    w->controller().runContactCommand(c.command, 1);
    EXPECT_EQ(messages, QStringList{c.message});
  }
  EXPECT_TRUE(chats.log.isEmpty());

  // The details dialog works on the own account as on any other.
  w->controller().runContactCommand(ContactCommand::Details, 1);
  ASSERT_TRUE(w->detailForm());
  EXPECT_EQ(w->detailForm()->windowTitle(), "用户资料");
  EXPECT_EQ(w->detailForm()->EDUserCode->text(), "user1");
  EXPECT_EQ(w->detailForm()->EDDeptName->text(), "研发部");
  EXPECT_EQ(w->detailForm()->EDLocalIP->text(), "192.168.10.11");
  EXPECT_EQ(w->detailForm()->EDPeerIP->text(), "203.0.113.11");
  w->detailForm()->close();

  // On a colleague: the conversation opens, then its command runs.
  w->controller().runContactCommand(ContactCommand::Audio, 4);
  EXPECT_EQ(chats.log, QStringList({"show 4", "audio 4"}));

  // Without any conversation windows the entry says so plainly.
  w->controller().setConversationProvider(nullptr);
  messages.clear();
  w->controller().runContactCommand(ContactCommand::Talk, 4);
  EXPECT_EQ(messages, QStringList{"提示/" + notYetAvailable("对话窗口")});
}

// Double clicks in the tree: a department does nothing, the own account says so, a colleague's
// conversation opens.
TEST_F(MainWindow, DoubleClicksInTheContactTree) {
  login("user1");
  w->resize(416, 640);
  QTest::qWait(50);
  struct Case {
    QString node;
    QStringList messages, opened;
  };
  const Case cases[] = {
      {"研发部", {}, {}},
      {"用户1", {"提示/不能与您自己对话！"}, {}},
      {"用户4", {}, {"show 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.toStdString());
    messages.clear();
    chats.log.clear();
    const QModelIndex i = node(c.node);
    ASSERT_TRUE(i.isValid());
    doubleClick(i);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(chats.log, c.opened);
  }
}

// The quick work-log queries send the colleague's login name and the day bounds.
TEST_F(MainWindow, WorkLogQuickQueries) {
  login("user1");
  w->controller().runContactCommand(ContactCommand::WorkToday, 3);
  w->controller().runContactCommand(ContactCommand::WorkWeek, 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.workQueries.size() == 2; }, 3000));
  const QDate today = QDate::currentDate();
  const CivilTime from = decodeDateTime(server.workQueries[0].WorkDate);
  const CivilTime to = decodeDateTime(server.workQueries[0].CreateDate);
  EXPECT_EQ(server.workQueries[0].UserName, "user3");
  EXPECT_EQ(QDate(from.year, from.month, from.day), today);
  EXPECT_EQ(from.hour + from.minute + from.second, 0);
  EXPECT_EQ(QDate(to.year, to.month, to.day), today);
  EXPECT_EQ(to.hour * 3600 + to.minute * 60 + to.second, 86399);
  const CivilTime weekFrom = decodeDateTime(server.workQueries[1].WorkDate);
  EXPECT_EQ(QDate(weekFrom.year, weekFrom.month, weekFrom.day).dayOfWeek(), 7);  // a Sunday
}

// "其它...": an input box "输入" of at most 20 characters; the trimmed answer goes to the server,
// and once its echo is back the label shows it and "其它..." is checked. A caption of the menu
// goes the same way.
TEST_F(MainWindow, OwnPresenceFromTheMenus) {
  login("user1");
  w->MOtherClick();
  auto* box = w->findChild<QInputDialog*>();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle(), "输入");
  EXPECT_EQ(box->labelText(), "您要将当前的状态更改为：");
  auto* edit = box->findChild<QLineEdit*>();
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->maxLength(), 20);
  box->setTextValue("  出差中 ");
  box->accept();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->LblMyState->text() == "用户1（出差中）"; }, 3000));
  EXPECT_TRUE(w->MStates.back()->isChecked());
  EXPECT_TRUE(w->Tray->toolTip().endsWith(" -- 用户1（出差中）"));

  w->MStates[1]->trigger();  // "忙碌"
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->LblMyState->text() == "用户1（忙碌）"; }, 3000));
  EXPECT_TRUE(w->MStates[1]->isChecked());
  EXPECT_FALSE(w->MStates.back()->isChecked());
}

// The new-mail notice: a popup without a sender only when the previous count is known and
// smaller, and only while "消息提示" is on; the previous count follows the current one, down too.
TEST_F(MainWindow, NewMailNotice) {
  struct Case {
    int previous, current;
    bool hint;
    QString popup;  // empty: none
    int previousAfter;
  };
  const Case cases[] = {
      {-1, 4, true, "", -1}, {2, 5, true, "您收到 3 封新邮件", 5}, {2, 5, false, "", 5}, {5, 5, true, "", 5},
      {6, 3, true, "", 3},  // mail deleted elsewhere: the count follows it down
  };
  start();
  for (const Case& c : cases) {
    w->msgForm()->closePopup();
    w->settings().Hint = c.hint;
    int previous = c.previous;
    w->controller().newMailNotice(previous, c.current);
    EXPECT_EQ(previous, c.previousAfter);
    EXPECT_EQ(w->msgForm()->isVisible() ? w->msgForm()->Message->text() : QString(), c.popup);
    if (!c.popup.isEmpty()) {
      EXPECT_EQ(w->msgForm()->sender(), 0);
    }
  }
}

// Started with a home folder of its own (--home), the client keeps only the user's data there and
// finds the artwork it ships beside the program: real faces, backgrounds, fragment pictures and
// sounds, never placeholders or a sound file that does not exist.
TEST_F(MainWindow, ArtworkComesFromBesideTheProgramWhateverTheHome) {
  start();
  const Folders& f = w->folders();
  EXPECT_EQ(f.AppDir, QDir(dir.path()).absolutePath() + "/");
  EXPECT_EQ(f.ArtDir, QDir(QCoreApplication::applicationDirPath()).absolutePath() + "/");
  EXPECT_TRUE(f.HistoryDir.startsWith(f.AppDir));
  for (const QString& file : {f.ArtDir + "Face/1.gif", f.PicDir + "Faces.bmp", f.ArtDir + "Back/1.jpg",
                              f.ArtDir + "Images/File.gif", f.soundFile(w->settings().MsgSound), f.soundFile("in.wav")})
    EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("Face")));
  w->settings().DontPlaySound = false;
  sounds.clear();
  QString played;
  w->controller().soundSink = [&](const QString& path) { played = path; };
  w->controller().playSound(w->settings().MsgSound);
  EXPECT_TRUE(QFileInfo::exists(played)) << played.toStdString();
}
