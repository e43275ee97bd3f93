// The conversation window offscreen: a directory filled by hand, a settings file of the test's own,
// fake flows that record what the window hands them, and the environment's dialogs answered by the
// test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>

#include "client/chat/history.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/directory.h"
#include "client/core/settings_store.h"
#include "protocol/codes.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// The user's own ID. SetUp gives this account the code "me", which is also what loginName returns
// and the section prefix of the stored settings ("me/Font").
constexpr std::int32_t kMe = 1;

// Stands in for the file transfers. A test sets running to pretend that transfers are under way;
// stopAll sets it back to 0, so a later runningTasks no longer reports them.
struct FakeFiles : FileFlow {
  int running = 0;
  std::vector<QString> links, offers;
  int stopped = 0, closed = 0;
  QString received;
  bool handleLink(ChatHost&, const QString& t) override {
    links.push_back(t);
    return true;
  }
  int runningTasks(const ChatHost&) const override { return running; }
  void stopAll(ChatHost&) override {
    ++stopped;
    running = 0;
  }
  void hostClosed(ChatHost&) override { ++closed; }
  void offerFile(ChatHost&, std::int32_t person, const QString& path) override {
    // Person and path share one string, such as "3:" followed by the path, so one comparison
    // checks both.
    offers.push_back(QString::number(person) + ":" + path);
  }
  void sendScreenPicture(ChatHost&, std::int32_t, const QImage&) override {}
  bool screenPictureInTransfer(std::int32_t) const override { return false; }
  int outgoingTransfers(std::int32_t) const override { return 0; }
  // Confirms exactly one path, compared character for character after decoding, so the test must
  // store it with real spaces and not with %20.
  bool isReceivedPath(const ChatHost&, const QString& path) const override { return path == received; }
};

// One type serves as both the audio and the video flow. The test tells them apart by which object
// recorded the link or the invitation.
struct FakeMedia : MediaFlow {
  bool device = true;
  std::vector<QString> links;
  std::vector<std::int32_t> invites;
  std::function<void(ChatHost&, const QString&)> react;  // what the flow does with a link
  bool handleLink(ChatHost& h, const QString& t) override {
    // Recorded before react runs, so the link counts even when react leaves early or changes the
    // pane.
    links.push_back(t);
    if (react) react(h, t);
    return true;
  }
  int runningTasks(const ChatHost&) const override { return 0; }
  void stopAll(ChatHost&) override {}
  bool hasLocalDevice() const override { return device; }
  void invite(ChatHost&, std::int32_t person) override { invites.push_back(person); }
};

// Each test gets its own fixture object, and with it a fresh temporary folder, directory and
// settings store, so no stored setting or history entry carries over from one test to the next.
class ChatWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = SettingsStore::open(dir.filePath("settings.ini"));
    // IDs 1 to 20 exist, enough to go past the sixteen-member limit. A test that needs an unknown
    // person uses an ID outside this range, such as 99.
    for (int id = 1; id <= 20; ++id) {
      TEmployeeInfo e;
      e.UserID = id;
      e.UserCode = id == kMe ? "me" : "user" + std::to_string(id);
      e.UserName = id == kMe ? "我" : "同事" + std::to_string(id);
      // Account 4 is the only one offline, so tests of the offline notice and of the suppressed
      // typing notice use it as the partner.
      e.StateText = id == 4 ? "断开" : "联机";
      e.HasAudioDevice = true;
      directory.addAccount(e, "me");
    }
    QDir().mkpath(dir.filePath("History"));
    // Built last, because environment() hands out pointers to the directory and to the store
    // opened above.
    windows = std::make_unique<ChatWindows>(environment());
  }
  // The windows must go first. Members are destroyed in reverse order of declaration, so without
  // this reset the fake flows and the recording vectors would be gone while the windows still held
  // pointers and callbacks to them.
  void TearDown() override { windows.reset(); }

  // Every callback captures the fixture and reads its fields when called, so a test can change
  // answer, ticked or now after the windows exist. The outgoing calls report success after
  // recording.
  ChatEnvironment environment() {
    ChatEnvironment env;
    env.directory = &directory;
    env.store = store.get();
    env.loginName = [] { return QStringLiteral("me"); };
    env.folders = Folders::under(dir.path());
    env.folders.HistoryDir = dir.filePath("History/");
    // The colour is laid out as 0x00BBGGRR: here red 0x40, green 0x80 and blue 0xC0. The theme
    // test shows the same order with 0x000000FF becoming pure red.
    env.themeColour = [] { return 0x00C08040u; };
    env.message = [this](QWidget*, const QString& text, QMessageBox::Icon) { messages.push_back(text); };
    env.confirm = [this](QWidget*, const QString& text) {
      questions.push_back(text);
      return answer;
    };
    // The optional always holds a list, so the picker acts as if confirmed, even when ticked is
    // empty.
    env.pickUsers = [this](QWidget*) { return std::optional(ticked); };
    env.openUrl = [this](const QUrl& u) { opened.push_back(u.toString()); };
    env.nowMs = [this] { return now; };
    env.sendChat = [this](TChatMessage& m) {
      // The message comes by reference, so the sender is filled in for the caller too, before the
      // copy is recorded.
      m.SenderID = kMe;
      sentChats.push_back(m);
      return true;
    };
    env.sendTyping = [this](std::span<const std::uint8_t> r) {
      // The typing record arrives without a command byte and is decoded whole. Packets given to
      // sendToServer start with the command byte, which a test has to skip before decoding.
      typings.push_back(decode<TTypingInfo>(r));
      return true;
    };
    env.sendToServer = [this](std::vector<std::uint8_t> p) {
      packets.push_back(std::move(p));
      return true;
    };
    env.queueForTray = [this](ConversationWindow* w) { queued.push_back(w); };
    return env;
  }

  // Creates or finds the window, shows it and lets pending events run, so that layout and geometry
  // can be checked right away. A refused set gives nullptr, which is passed on to the caller.
  TChatingForm* open(const TRecipientSet& set) {
    TChatingForm* w = windows->FindOrCreateChatWindow(set, true);
    if (w) {
      w->show();
      QCoreApplication::processEvents();
    }
    return w;
  }

  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store;
  Directory directory;
  std::unique_ptr<ChatWindows> windows;
  std::vector<QString> messages, questions, opened;
  std::vector<std::int32_t> ticked;
  bool answer = false;
  // The clock moves only when a test adds to it, so the 5000 ms limits can be checked to the
  // millisecond without waiting.
  qint64 now = 100000;
  std::vector<TChatMessage> sentChats;
  std::vector<TTypingInfo> typings;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<ConversationWindow*> queued;
  FakeFiles files;
  FakeMedia audio, video;
};

}  // namespace

TEST_F(ChatWindowTest, OneWindowPerConversationInEitherOrder) {
  TChatingForm* a = windows->FindOrCreateChatWindow(TRecipientSet{kMe, 2}, true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->objectName(), QStringLiteral("ChatingForm"));
  EXPECT_FALSE(a->isVisible());  // callers show it
  // The same members in another order find the same window, because a conversation is a set of
  // people.
  EXPECT_EQ(windows->FindOrCreateChatWindow(TRecipientSet{2, kMe}, true), a);
  // This overload returns the conversation inside the form and not the form itself, hence the
  // comparison with the address of conversation().
  EXPECT_EQ(windows->FindOrCreateChatWindow(std::vector<std::int32_t>{2, kMe}), &a->conversation());
  EXPECT_NE(windows->FindOrCreateChatWindow(TRecipientSet{kMe, 2, 3}, true), a);
  // With false the call only looks up; it must not create a window for a conversation that has
  // none.
  EXPECT_EQ(windows->FindOrCreateChatWindow(TRecipientSet{kMe, 5}, false), nullptr);
  // Seventeen members are one more than a conversation may hold, so even a request to create gets
  // nullptr.
  TRecipientSet seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(i);
  EXPECT_EQ(windows->FindOrCreateChatWindow(seventeen, true), nullptr);
  // Only {1, 2} and {1, 2, 3} count. The lookup without creation and the refused set must have
  // left nothing in the list.
  EXPECT_EQ(windows->windows().size(), 2u);
  // A closed window leaves the list; the next request makes a new one.
  a->show();
  ASSERT_TRUE(a->close());
  QCoreApplication::processEvents();
  EXPECT_EQ(windows->windows().size(), 1u);
  EXPECT_EQ(windows->FindOrCreateChatWindow(TRecipientSet{kMe, 2}, false), nullptr);
}

TEST_F(ChatWindowTest, TitleListAndOfflineNotice) {
  TChatingForm* w = open({kMe, 4});
  EXPECT_EQ(w->windowTitle(), QStringLiteral("同事4- 对话"));
  // The number counts the listed participants without the user: two members give 1.
  EXPECT_EQ(w->lblUserListTitle->text(), QStringLiteral("当前对话（1）"));
  EXPECT_EQ(w->noticeText(), QStringLiteral("因为没有联机，同事4 可能无法收到您的消息！"));
  TChatingForm* g = open({kMe, 2, 4, 99});  // 99 is not in the directory: skipped
  EXPECT_EQ(g->windowTitle(), QStringLiteral("同事2,同事4- 对话"));
  EXPECT_EQ(g->listedParticipants(), 2);
  EXPECT_TRUE(g->participantsShown());
  // Only the offline member is named, although 同事2 is in the group as well.
  EXPECT_EQ(g->noticeText(), QStringLiteral("因为没有联机，同事4 可能无法收到您的消息！"));
}

TEST_F(ChatWindowTest, InviteUpToSixteenThenRefusedWithTheFifteenPersonText) {
  TChatingForm* w = open({kMe, 2});
  // Fourteen are ticked, but 2 is already a member and is skipped: 2 + 13 = 15.
  ticked = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 13 new: 15 members
  w->invite();
  EXPECT_TRUE(messages.empty());
  ASSERT_EQ(w->FRecipients.size(), 15u);
  ASSERT_EQ(packets.size(), 1u);  // to the one participant before the addition
  EXPECT_EQ(packets[0][0], cmdInvite);
  // The first byte is the command; the rest is the encoded invitation.
  const TInviteInfo sent = decode<TInviteInfo>(std::span(packets[0]).subspan(1));
  EXPECT_EQ(sent.TargetID, 2);
  // The set before the addition travels along because the receiver finds its open window by it, as
  // ReceivedInvitationGrowsOnlyAnOpenWindow shows.
  EXPECT_EQ(sent.OldSet, (TRecipientSet{kMe, 2}));
  EXPECT_EQ(sent.Added.size(), 13u);
  EXPECT_TRUE(w->ImgHistory->isHidden());

  packets.clear();
  ticked = {16, 17, 18};  // the 16th joins, the 17th is refused
  w->invite();
  // The refusal does not undo the sixteenth member: 15 + 1 = 16 stays and only the rest is
  // dropped. The text speaks of 15 because it leaves out the user, which matches the 15 in the
  // list title.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], QStringLiteral("多人对话环境的最大收件人数不得超过 15 个"));
  EXPECT_EQ(w->FRecipients.size(), 16u);
  EXPECT_EQ(w->FRecipients.back(), 16);
  // Fifteen members before this call, less the user, give 14. The newly added person gets no
  // packet here.
  EXPECT_EQ(packets.size(), 14u);  // every old participant but the user
  EXPECT_EQ(w->listedParticipants(), 15);
  EXPECT_EQ(w->lblUserListTitle->text(), QStringLiteral("当前对话（15）"));

  // Refused while audio runs; nothing changes.
  TChatingForm* v = open({kMe, 3});
  v->setAudioOpen(true);
  ticked = {5};
  v->invite();
  EXPECT_EQ(messages.back(), QStringLiteral("当前窗口已打开音频对话任务，不能进入多人模式！"));
  EXPECT_EQ(v->FRecipients.size(), 2u);
}

TEST_F(ChatWindowTest, ReceivedInvitationGrowsOnlyAnOpenWindow) {
  TChatingForm* w = open({2, kMe});
  // The fields are target, added people and old set. The old set is in another order than the open
  // window's and must still match it.
  TInviteInfo inv{kMe, {7, 8}, {kMe, 2}};
  windows->onInvite(encode(inv));
  // The window keeps its own order and appends the new people at the end.
  EXPECT_EQ(w->FRecipients, (TRecipientSet{2, kMe, 7, 8}));
  EXPECT_EQ(w->listedParticipants(), 3);
  // For a conversation we do not have open nothing is created.
  windows->onInvite(encode(TInviteInfo{kMe, {9}, {kMe, 5}}));
  EXPECT_EQ(windows->windows().size(), 1u);
}

TEST_F(ChatWindowTest, TypingNoticeThrottledButEmptyingSendsAtOnce) {
  TChatingForm* w = open({kMe, 2});
  QTest::keyClicks(w->MsgInput, "a");
  ASSERT_EQ(typings.size(), 1u);
  EXPECT_TRUE(typings[0].Typing);
  EXPECT_EQ(typings[0].TargetID, 2);
  EXPECT_EQ(typings[0].SenderID, kMe);
  EXPECT_TRUE(sameConversation(typings[0].Set, {kMe, 2}));
  // 3000 ms after the first notice, still inside the 5000 ms limit, so neither of the two keys
  // sends one.
  now += 3000;
  QTest::keyClicks(w->MsgInput, "bc");
  EXPECT_EQ(typings.size(), 1u);
  now += 2001;  // 5001 ms after the first
  QTest::keyClicks(w->MsgInput, "d");
  ASSERT_EQ(typings.size(), 2u);
  now += 10;
  // Emptying ignores the limit: it comes only 10 ms after the last notice and still sends, so the
  // partner's line does not linger.
  w->MsgInput->clear();
  ASSERT_EQ(typings.size(), 3u);
  EXPECT_FALSE(typings[2].Typing);

  // Not to an offline partner, not in a group.
  typings.clear();
  // A long pause rules out the time limit as the reason for the silence; what remains is the
  // offline partner and the group.
  now += 60000;
  QTest::keyClicks(open({kMe, 4})->MsgInput, "x");
  QTest::keyClicks(open({kMe, 2, 3})->MsgInput, "x");
  EXPECT_TRUE(typings.empty());
}

TEST_F(ChatWindowTest, TypingNoticeShownAndTakenDown) {
  TChatingForm* w = open({kMe, 2});
  // Encodes a notice as a partner would send it, with target, sender, flag and conversation, and
  // hands it to the windows as received data.
  auto notice = [&](std::int32_t sender, bool flag, TRecipientSet set) {
    windows->onTyping(encode(TTypingInfo{kMe, sender, flag, std::move(set)}));
  };
  notice(2, true, {2, kMe});
  EXPECT_EQ(w->noticeText(), QStringLiteral("同事2 正在输入消息..."));
  notice(2, false, {2, kMe});
  EXPECT_EQ(w->noticeText(), QString());
  notice(3, true, {2, kMe});  // not a participant of that conversation
  EXPECT_EQ(w->noticeText(), QString());
  notice(2, true, {2, kMe, 3});  // no such window: none is made
  EXPECT_EQ(windows->windows().size(), 1u);
  // The timer takes the line down once 5000 ms passed since the last notice.
  notice(2, true, {2, kMe});
  // The timer's handler is called by hand against the fixture's clock. At 4000 ms the line stays;
  // at 5500 ms it goes and the timer stops itself.
  now += 4000;
  w->TimerShowInputingTimer();
  EXPECT_FALSE(w->noticeText().isEmpty());
  now += 1500;
  w->TimerShowInputingTimer();
  EXPECT_TRUE(w->noticeText().isEmpty());
  EXPECT_FALSE(w->TimerShowInputing.isActive());
}

TEST_F(ChatWindowTest, SplitterRestoredWithinItsLimits) {
  struct Case {
    QString stored;
    // Of the four stored places only 250 is usable. The second leaves 117 for the input panel
    // after 34 for the bottom bar and 3 for the splitter, one less than a drag accepts; 100 leaves
    // the pane too short; "x" is no number.
    bool applied;
  } cases[] = {{"250", true}, {QString::number(TChatingForm::kDesignHeight - 34 - 3 - 117), false}, {"100", false}, {"x", false}};
  for (const Case& c : cases) {
    // No window may exist while the settings are written: an open one stores its own size and
    // splitter place under these same keys. The new ChatWindows then builds its form from the
    // values written here.
    windows.reset();
    store->write("me/ChatingFormStore", "Width", QString::number(TChatingForm::kDesignWidth));
    store->write("me/ChatingFormStore", "Height", QString::number(TChatingForm::kDesignHeight));
    store->write("me/ChatingFormStore", "SpplitTop", c.stored);
    windows = std::make_unique<ChatWindows>(environment());
    TChatingForm* w = windows->FindOrCreateChatWindow(TRecipientSet{kMe, 2}, true);
    // Where the splitter stands when the stored value is refused: the window height less the
    // bottom bar, the 3 pixels of the splitter and the input panel's design height.
    const int design = TChatingForm::kDesignHeight - TChatingForm::kBottomBarHeight - 3 - TChatingForm::kDesignInputHeight;
    EXPECT_EQ(w->splitTop(), c.applied ? c.stored.toInt() : design) << c.stored.toStdString();
    EXPECT_EQ(w->PnlLeftBottom->geometry().top(), w->splitTop() + 3);
  }
  // Dragging and resizing store the new place; the pane never drops under 145.
  TChatingForm* w = open({kMe, 2});
  w->dragSplitterTo(260);
  EXPECT_EQ(store->read("me/ChatingFormStore", "SpplitTop").value_or(""), QStringLiteral("260"));
  // Shrinking to the minimum height moves the splitter as well, since at 260 it could not leave
  // both panels their least height. The new height must be stored without closing the window.
  w->resize(w->width(), w->minimumHeight());
  EXPECT_GE(w->PnlLeftTop->height(), 145);
  EXPECT_GE(w->PnlLeftBottom->height(), 90);
  EXPECT_EQ(store->read("me/ChatingFormStore", "Height").value_or(""), QString::number(w->height()));
}

TEST_F(ChatWindowTest, SendKeyAndFontSettings) {
  TChatingForm* w = open({kMe, 2});
  EXPECT_TRUE(w->TMCtrlEnter->isChecked());  // a new installation sends with Ctrl+Enter
  // The item of the current choice is checked and disabled, so only the other one can be picked.
  EXPECT_FALSE(w->TMCtrlEnter->isEnabled());
  // Opening the window on an empty store writes the default font, so the values can be read back
  // without any user action.
  EXPECT_EQ(store->read("me/Font", "Name").value_or(""), QStringLiteral("宋体"));
  EXPECT_EQ(store->read("me/Font", "Size").value_or(""), QStringLiteral("9"));
  QTest::keyClicks(w->MsgInput, "hello");
  QTest::keyClick(w->MsgInput, Qt::Key_Return);
  EXPECT_TRUE(w->MsgInput->toPlainText().contains('\n'));  // a line break, nothing sent
  QTest::keyClick(w->MsgInput, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(w->MsgInput->toPlainText().isEmpty());  // taken for sending
  // The input is emptied at once, but the message reaches sendChat later, so the test has to wait
  // for it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sentChats.empty(); }, 5000));
  ASSERT_EQ(sentChats.size(), 1u);
  // The new choice must be stored and must also take effect in the window that is already open:
  // the next plain Return sends.
  w->TMEnter->trigger();
  EXPECT_EQ(store->read("me/ChatingFormStore", "SendType").value_or(""), QStringLiteral("Enter"));
  QTest::keyClicks(w->MsgInput, "again");
  QTest::keyClick(w->MsgInput, Qt::Key_Return);
  EXPECT_TRUE(w->MsgInput->toPlainText().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return sentChats.size() >= 2; }, 5000));
  EXPECT_EQ(sentChats.size(), 2u);
}

TEST_F(ChatWindowTest, SendShowsLogsAndRefusesEmpty) {
  TChatingForm* w = open({kMe, 2, 3});
  // Blanks and line breaks alone count as empty. The user gets the message, and the input keeps
  // what was typed.
  w->MsgInput->setPlainText("  \n ");
  w->SendInput();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], QStringLiteral("消息内容不能为空！"));
  EXPECT_EQ(w->MsgInput->toPlainText(), QStringLiteral("  \n "));
  // Typed markup must appear as text: the pane shows "<b>" literally and does not turn it into
  // bold. The history check below covers the whole text, including the part after it.
  w->MsgInput->setPlainText(QStringLiteral("你好 <b> :)"));
  w->SendInput();
  EXPECT_TRUE(w->MsgInput->toPlainText().isEmpty());
  EXPECT_TRUE(w->chatDocument().document()->toPlainText().contains(QStringLiteral("你好 <b>")));
  // A group message is sent once per participant, so two partners give two messages with different
  // receivers.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sentChats.size() == 2; }, 2000));
  EXPECT_EQ(sentChats[0].ReceiverID, 2);
  EXPECT_EQ(sentChats[1].ReceiverID, 3);
  // There is no separate file for the group: the one message is logged in the history of each
  // partner.
  for (std::int32_t partner : {2, 3}) {
    const HistoryFile h = readHistoryFile(chatHistoryPath(dir.filePath("History"), kMe, partner));
    ASSERT_EQ(h.entries.size(), 1u) << partner;
    EXPECT_EQ(h.entries[0].text, QStringLiteral("你好 <b> :)"));
  }
}

TEST_F(ChatWindowTest, ReceivedMessageGoesToItsWindowAndHistory) {
  QDir(dir.filePath("History")).removeRecursively();  // a first run: the folder is made
  TChatMessage m;
  m.SenderID = 3;
  m.ReceiverID = kMe;
  m.SendTime = 46000.5;
  m.FontName = "宋体";
  m.FontSize = 9;
  // The room names both sender and user, as conversationOfMessage requires before it uses the
  // room.
  setRoomMembers(m, {3, kMe});
  m.Text = DesEncryptString(std::string("hi <there>"), ChatKey);
  // The length is that of the encrypted text, so it can only be set after the encryption.
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  windows->onChatReceived(m);
  // Looked up with false: the window is there only if onChatReceived created it.
  TChatingForm* w = windows->FindOrCreateChatWindow(TRecipientSet{kMe, 3}, false);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->chatDocument().document()->toPlainText().contains(QStringLiteral("hi <there>")));
  ASSERT_EQ(queued.size(), 1u);  // hidden: the tray announces it
  EXPECT_EQ(queued[0], &w->conversation());
  const HistoryFile h = readHistoryFile(chatHistoryPath(dir.filePath("History"), kMe, 3));
  ASSERT_EQ(h.entries.size(), 1u);
  // The message carries no display name here, so the name in the history comes from the directory
  // entry of sender 3.
  EXPECT_EQ(h.entries[0].from, QStringLiteral("同事3"));
}

// A history file that cannot be written loses nothing on the screen: every message shows once,
// and the failure is reported once for that file.
TEST_F(ChatWindowTest, ReceivedMessagesStayShownWhenTheHistoryCannotBeWritten) {
  // The reporter is one object for the whole program and remembers which files it has reported, so
  // it is cleared before counting.
  HistoryWriteReporter::instance().reset();
  QSignalSpy failures(&HistoryWriteReporter::instance(), &HistoryWriteReporter::writeFailed);
  const QString file = chatHistoryPath(dir.filePath("History"), kMe, 3);
  // A folder with the file's own name makes every write to it fail.
  ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file should be
  for (const char* text : {"第一条", "第二条"}) {
    TChatMessage m;
    m.SenderID = 3;
    m.ReceiverID = kMe;
    m.SendTime = 46000.5;
    setRoomMembers(m, {3, kMe});
    // The text is converted to GBK before encryption, the encoding in which message text travels.
    m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
    m.TextLength = static_cast<std::int32_t>(m.Text.size());
    windows->onChatReceived(m);
  }
  TChatingForm* w = windows->FindOrCreateChatWindow(TRecipientSet{kMe, 3}, false);
  ASSERT_NE(w, nullptr);
  const QString pane = w->chatDocument().document()->toPlainText();
  EXPECT_EQ(pane.count(QStringLiteral("第一条")), 1);
  EXPECT_EQ(pane.count(QStringLiteral("第二条")), 1);
  // Two messages failed to be logged, but the signal came once, because both belong to the same
  // file.
  ASSERT_EQ(failures.size(), 1);
  // Both sides are cleaned first, so a different spelling of the same path does not count as a
  // mismatch.
  EXPECT_EQ(QDir::cleanPath(failures[0][0].toString()), QDir::cleanPath(file));
}

TEST_F(ChatWindowTest, SystemMessageWindow) {
  TChatingForm* w = open({kMe, kSystemMessageId});
  EXPECT_TRUE(w->FSystemMode);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("系统消息"));
  EXPECT_TRUE(w->PnlLeftBottom->isHidden());
  EXPECT_TRUE(w->PnlSpplit->isHidden());
  EXPECT_TRUE(w->ImgSend->isHidden());
  EXPECT_FALSE(w->fcImageBtn2->isEnabled());
  EXPECT_FALSE(w->fcImageBtn3->isEnabled());
  // With the input panel and splitter hidden, the pane takes everything below the toolbar, with 5
  // pixels of tolerance.
  EXPECT_GT(w->PnlLeftTop->height(), w->height() - TChatingForm::kToolbarHeight - 5);
  // The input still exists though hidden, so text is put in directly to show that SendInput sends
  // nothing in this mode.
  w->MsgInput->setPlainText("x");
  w->SendInput();
  w->RefreshRecipients(true);  // never leaves the mode
  EXPECT_EQ(w->windowTitle(), QStringLiteral("系统消息"));
  EXPECT_TRUE(sentChats.empty());
}

TEST_F(ChatWindowTest, LinksGoToTheirFlowsAndOnlySafeOnesOpen) {
  ChatFlows f;
  f.files = &files;
  f.audio = &audio;
  f.video = &video;
  windows->setFlows(f);
  TChatingForm* w = open({kMe, 2});
  // The path is stored decoded; the link below carries the same path with %20. The link to any
  // other path must not open.
  files.received = QStringLiteral("/tmp/in box/a.txt");
  struct Case {
    const char* url;
    std::vector<QString>* flow;  // where the link must land (nullptr: no flow)
    const char* opened;          // what opens outside ("" nothing)
  } cases[] = {
      {"TFAccept_12", &files.links, ""},
      {"about:blankTFStop_3", &files.links, ""},
      {"AHAccept_4", &audio.links, ""},
      {"VHdecline_5", &video.links, ""},
      {"AHStop_6", &video.links, ""},  // no audio running: the video conversation ends
      {"File://_/tmp/in%20box/a.txt", nullptr, "file:///tmp/in box/a.txt"},
      {"File://_/etc/passwd", nullptr, ""},
      {"http://intranet/x", nullptr, "http://intranet/x"},
      {"javascript:alert(1)", nullptr, ""},
      {"file:///etc/passwd", nullptr, ""},
  };
  // A link never renames the window (an accepted offer once left "TFAccept_…" as its title).
  const QString title = w->windowTitle();
  ASSERT_TRUE(title.endsWith(QStringLiteral("- 对话"))) << title.toStdString();
  for (const Case& c : cases) {
    const auto filesBefore = files.links.size(), audioBefore = audio.links.size(), videoBefore = video.links.size();
    const auto openedBefore = opened.size();
    w->dispatchLink(QString::fromUtf8(c.url));
    // Adds up the new links of all three flows, so a link handed to two flows would give 2 and
    // fail. Together with the check of the expected flow's last entry this proves the right flow
    // got it, and no other.
    const std::size_t landed = (files.links.size() - filesBefore) + (audio.links.size() - audioBefore) +
                               (video.links.size() - videoBefore);
    EXPECT_EQ(landed, c.flow ? 1u : 0u) << c.url;
    if (c.flow) {
      // The flow gets the link without the browser's prefix: "about:blankTFStop_3" arrives as
      // "TFStop_3".
      EXPECT_EQ(c.flow->back(), classifyLink(c.url).target) << c.url;
    }
    if (*c.opened) {
      ASSERT_EQ(opened.size(), openedBefore + 1) << c.url;
      EXPECT_EQ(opened.back(), QString::fromUtf8(c.opened)) << c.url;
    } else {
      EXPECT_EQ(opened.size(), openedBefore) << c.url;
    }
    EXPECT_EQ(w->windowTitle(), title) << c.url;
  }
  // For a stop link the running conversation decides and not the prefix: with audio open even
  // "VHStop_7" goes to the audio flow, just as "AHStop_6" went to video above.
  w->setAudioOpen(true);
  w->dispatchLink("VHStop_7");
  EXPECT_EQ(audio.links.back(), QStringLiteral("VHStop_7"));
}

TEST_F(ChatWindowTest, DeclinedInvitationChangesInPlaceAndItsLinksStopActing) {
  ChatFlows f;
  f.audio = &audio;
  windows->setFlows(f);
  TChatingForm* w = open({kMe, 2});
  w->resize(600, 500);
  // What the audio flow does on a decline: the invitation's action and picture show the state.
  audio.react = [](ChatHost& h, const QString& target) {
    if (!target.startsWith(QStringLiteral("AHdecline_"))) return;
    ASSERT_NE(h.elements(), nullptr);
    EXPECT_TRUE(h.elements()->setImageSource(QStringLiteral("Image_7"), QStringLiteral("file:///x/AudioClose.gif")));
    EXPECT_TRUE(h.elements()->setElementHtml(
        QStringLiteral("Action7"), QStringLiteral("同事2 邀请您开始音频对话 <font color=\"#990000\">（已拒绝）</font>")));
  };
  w->AppendHtml(QStringLiteral("<p>之前</p>"));
  // The two ids are what the flow uses to find the picture and the sentence later. Both links sit
  // inside the span, so replacing its content removes them too.
  w->AppendHtml(QStringLiteral(
      "<table width=\"100%\"><tr><td><img id=\"Image_7\" src=\"file:///x/Audio.gif\"> <span id=\"Action7\">同事2 "
      "邀请您开始音频对话，您可以选择 <a href=\"AHAccept_7\">接受</a> 或 <a href=\"AHdecline_7\">拒绝</a> 该邀请。</span>"
      "</td></tr></table>"));
  QCoreApplication::processEvents();
  const int fragments = w->chatDocument().fragmentCount();
  // A click where the user sees a word of the pane.
  const auto clickOn = [w](const QString& text) {
    QTextCursor c = w->MsgContent->document()->find(text);
    if (c.isNull()) return false;
    c.setPosition(c.selectionStart() + 1);
    QTest::mouseClick(w->MsgContent->viewport(), Qt::LeftButton, {}, w->MsgContent->cursorRect(c).center());
    return true;
  };
  // The place of the accept link is kept before the decline, because afterwards the word is gone
  // and can no longer be searched for.
  const QPoint acceptAt = [&] {
    QTextCursor c = w->MsgContent->document()->find(QStringLiteral("接受"));
    c.setPosition(c.selectionStart() + 1);
    return w->MsgContent->cursorRect(c).center();
  }();

  ASSERT_TRUE(clickOn(QStringLiteral("拒绝")));
  ASSERT_EQ(audio.links, std::vector<QString>{QStringLiteral("AHdecline_7")});
  EXPECT_EQ(w->chatDocument().fragmentCount(), fragments) << "the same fragment shows the state: no new line";
  EXPECT_EQ(w->chatDocument().elementText(QStringLiteral("Action7")), QStringLiteral("同事2 邀请您开始音频对话 （已拒绝）"));
  EXPECT_EQ(w->chatDocument().imageSource(QStringLiteral("Image_7")), QStringLiteral("file:///x/AudioClose.gif"));
  EXPECT_TRUE(w->MsgContent->toPlainText().startsWith(QStringLiteral("之前")));

  // Neither where the links were nor on the state does a click reach a flow any more.
  QTest::mouseClick(w->MsgContent->viewport(), Qt::LeftButton, {}, acceptAt);
  clickOn(QStringLiteral("已拒绝"));
  clickOn(QStringLiteral("邀请您"));
  EXPECT_EQ(audio.links.size(), 1u);
  EXPECT_FALSE(w->MsgContent->toHtml().contains(QStringLiteral("AHAccept_7")));
  EXPECT_FALSE(w->MsgContent->toHtml().contains(QStringLiteral("AHdecline_7")));
}

TEST_F(ChatWindowTest, CommandsWithoutTheirFlowSayTheyAreNotThereYet) {
  TChatingForm* w = open({kMe, 2});
  w->sendFileCommand({});
  w->audioCommand();
  w->videoCommand();
  ASSERT_EQ(messages.size(), 3u);
  for (const QString& m : messages) EXPECT_EQ(m, QStringLiteral("此功能尚未提供。"));
}

TEST_F(ChatWindowTest, FlowCommandsChooseTheirPerson) {
  ChatFlows f;
  f.files = &files;
  f.audio = &audio;
  f.video = &video;
  windows->setFlows(f);
  // A real file in the temporary folder, so that the path handed to the commands exists.
  QFile file(dir.filePath("a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  TChatingForm* group = open({kMe, 2, 3});
  group->sendFileCommand(file.fileName());
  EXPECT_EQ(messages.back(), QStringLiteral("请先在 当前对话列表 中选择收件人！"));
  group->audioCommand();
  EXPECT_EQ(messages.back(), QStringLiteral("请先在“当前对话列表”中选择您要邀请的开始进行音频对话的人！"));
  // With a participant chosen the offer runs in the two-person window with him.
  group->tUserList->setCurrentRow(1);
  group->sendFileCommand(file.fileName());
  ASSERT_EQ(files.offers.size(), 1u);
  EXPECT_EQ(files.offers[0], "3:" + file.fileName());
  EXPECT_NE(windows->FindOrCreateChatWindow(TRecipientSet{kMe, 3}, false), nullptr);

  // Dropping three files offers the first only.
  TChatingForm* w = open({kMe, 2});
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(file.fileName()), QUrl::fromLocalFile("/etc/hosts"), QUrl::fromLocalFile("/etc/passwd")});
  // The events go to the viewport, the widget inside the text browser that receives drag and drop.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->MsgContent->viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->MsgContent->viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  // The offer is not made inside the drop event itself; pending events have to run before it is
  // recorded.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  ASSERT_EQ(files.offers.size(), 2u);
  EXPECT_EQ(files.offers[1], "2:" + file.fileName());

  audio.device = false;
  w->audioCommand();
  EXPECT_EQ(messages.back(), QStringLiteral("您的机器没有安装声音设备，不能进行音频对话"));
  // SetUp marks the accounts with an audio device only, so now neither side has a camera and the
  // text names both. Once the user has one, the invitation goes out although the partner still has
  // none.
  video.device = false;
  w->videoCommand();
  EXPECT_EQ(messages.back(), QStringLiteral("您和 同事2 的机器均没有安装视频捕获设备，不能开启网络摄像机功能"));
  video.device = true;
  w->videoCommand();
  EXPECT_EQ(video.invites, (std::vector<std::int32_t>{2}));
}

TEST_F(ChatWindowTest, ClosingWithARunningTaskAsks) {
  ChatFlows f;
  f.files = &files;
  windows->setFlows(f);
  TChatingForm* w = open({kMe, 2});
  // Becomes null when the form is deleted, which is how the end of the test tells deletion from
  // mere hiding.
  QPointer<TChatingForm> alive(w);
  files.running = 1;
  // Saying no must make close() return false and leave both window and transfer as they were.
  answer = false;
  EXPECT_FALSE(w->close());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], QStringLiteral("有 1 个任务在本窗口还未结束，确定要关闭吗！"));
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(files.stopped, 0);  // the transfer keeps running
  EXPECT_EQ(files.running, 1);
  answer = true;
  EXPECT_TRUE(w->close());
  // The task is stopped and the flow is also told that its host is gone, each exactly once.
  EXPECT_EQ(files.stopped, 1);
  EXPECT_EQ(files.closed, 1);
  // The form deletes itself later through the event queue; this delivers that deletion now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  EXPECT_TRUE(windows->windows().empty());
}

TEST_F(ChatWindowTest, TaskPanelsAndThemeColour) {
  TChatingForm* w = open({kMe, 2});
  EXPECT_FALSE(w->PnlRightBottom->isVisible());
  auto* panel = new QWidget;
  w->addTaskPanel(panel);
  EXPECT_TRUE(w->PnlRightBottom->isVisible());
  // The area follows its panels: when the last one is deleted from outside, it hides without being
  // told.
  delete panel;
  EXPECT_FALSE(w->PnlRightBottom->isVisible());
  windows->ApplyColorScheme(0x000000FF);
  EXPECT_EQ(w->palette().color(QPalette::Window), QColor(255, 0, 0));
  EXPECT_EQ(w->themeColour(), 0x000000FF);
}
