// Two clients with their conversation windows against the real mirelo-server of this build tree
// (seeded SQLite organisation on loopback): a message typed in one window reaches the other's
// window and history, and a message sent while the receiver is away reaches him at his next
// login. A server that cannot be started fails every test.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "client/chat/history.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/core/settings_store.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::PeerClient;

namespace {

// One user's program: the session, directory and peer side of PeerClient, and the windows.
struct ChatClient {
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store;
  PeerClient client;
  std::unique_ptr<ChatWindows> windows;
  std::vector<ConversationWindow*> queued;
  std::vector<QString> messages;

  ChatClient(quint16 port, const char* user) : client("127.0.0.1", port, user) {
    PeerSessions::Timings t;
    t.msgIntervalMs = 1000;
    client.peers->setTimings(t);
    store = SettingsStore::open(dir.filePath("settings.ini"));
    QDir().mkpath(dir.filePath("History"));
    ChatEnvironment env;
    env.directory = &client.directory;
    env.peers = client.peers.get();
    env.session = client.session.get();
    env.store = store.get();
    env.loginName = [u = QString::fromUtf8(user)] { return u; };
    env.folders = Folders::under(dir.path());
    env.folders.HistoryDir = dir.filePath("History/");
    env.message = [this](QWidget*, const QString& text, QMessageBox::Icon) { messages.push_back(text); };
    env.queueForTray = [this](ConversationWindow* w) { queued.push_back(w); };
    windows = std::make_unique<ChatWindows>(std::move(env));
    windows->attach();
  }
  ~ChatClient() { windows.reset(); }

  std::int32_t id(const char* code) const { return client.idOf(code); }
  QString historyText(std::int32_t partner) const {
    const HistoryFile h = readHistoryFile(chatHistoryPath(dir.filePath("History"), client.myId(), partner));
    QStringList texts;
    for (const HistoryEntry& e : h.entries) texts << e.text;
    return texts.join('\n');
  }
  QString paneText(const TRecipientSet& set) {
    TChatingForm* w = windows->FindOrCreateChatWindow(set, false);
    return w ? w->chatDocument().document()->toPlainText() : QString();
  }
};

class ChatServer : public test::PeerServerSuite<ChatServer> {
 public:
  static client::testing::ServerOptions serverOptions() { return client::testing::ServerOptions::withUsers(20); }
};

}  // namespace

TEST_F(ChatServer, TypedMessageReachesTheOtherWindowAndHistory) {
  ChatClient a(server_->port(), "user1"), b(server_->port(), "user2");
  ASSERT_TRUE(a.client.login());
  ASSERT_TRUE(b.client.login());
  const std::int32_t aId = a.client.myId(), bId = b.client.myId();
  TChatingForm* w = a.windows->FindOrCreateChatWindow(TRecipientSet{aId, bId}, true);
  ASSERT_NE(w, nullptr);
  w->show();
  const QString text = QStringLiteral("明天上午九点开会 <议程> & 预算 :)");
  w->MsgInput->setPlainText(text);
  w->SendInput();
  EXPECT_TRUE(a.messages.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.paneText({bId, aId}).contains(QStringLiteral("明天上午九点开会 <议程> & 预算")); }, 10000));
  EXPECT_EQ(b.queued.size(), 1u);  // the window was hidden: announced on the tray
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.historyText(aId) == text; }, 3000));
  EXPECT_EQ(a.historyText(bId), text);
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.client.peers->pendingCount() == 0; }, 10000));  // acknowledged

  // The answer comes back into the same window on a's side.
  TChatingForm* bw = b.windows->FindOrCreateChatWindow(TRecipientSet{aId, bId}, false);
  ASSERT_NE(bw, nullptr);
  bw->MsgInput->setPlainText(QStringLiteral("收到"));
  bw->SendInput();
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paneText({aId, bId}).contains(QStringLiteral("收到")); }, 10000));
  EXPECT_EQ(a.windows->windows().size(), 1u);
}

TEST_F(ChatServer, MessageForSomebodyAwayArrivesAtHisLogin) {
  ChatClient a(server_->port(), "user3");
  ASSERT_TRUE(a.client.login());
  const std::int32_t aId = a.client.myId(), bId = a.id("user4");
  TChatingForm* w = a.windows->FindOrCreateChatWindow(TRecipientSet{aId, bId}, true);
  w->show();
  w->MsgInput->setPlainText(QStringLiteral("你不在的时候留的话"));
  w->SendInput();
  // The server stores it and acknowledges.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.client.peers->pendingCount() == 0 && !a.client.delivered.empty(); }, 15000));

  ChatClient b(server_->port(), "user4");
  b.client.peers->inbox().setFile(b.dir.filePath("inbox.dat"));
  ASSERT_TRUE(b.client.login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.paneText({bId, aId}).contains(QStringLiteral("你不在的时候留的话")); }, 10000));
  EXPECT_EQ(b.queued.size(), 1u);
  EXPECT_EQ(b.historyText(aId), QStringLiteral("你不在的时候留的话"));
  EXPECT_TRUE(b.client.peers->inbox().messages().empty());  // drained: shown and written
  PendingInbox reread;
  reread.setFile(b.dir.filePath("inbox.dat"));
  EXPECT_TRUE(reread.messages().empty());
}

// A long message to a 16-person conversation whose window is closed at once: the conversation,
// not the window, holds the send queue, so every piece still reaches all 15 and both histories.
TEST_F(ChatServer, PiecesOfAClosedWindowReachEveryoneAndBothHistories) {
  std::vector<std::unique_ptr<ChatClient>> people;
  for (int i = 1; i <= 16; ++i) {
    people.push_back(std::make_unique<ChatClient>(server_->port(), QStringLiteral("user%1").arg(i + 4).toUtf8().constData()));
    // The usual resend interval: sixteen clients share this thread, and with the fixture's short
    // one a slow acknowledgement would send a piece to the server's store (for the next login).
    people.back()->client.peers->setTimings(PeerSessions::Timings{});
    ASSERT_TRUE(people.back()->client.login()) << i;
  }
  ChatClient& a = *people.front();
  TRecipientSet all;
  for (const auto& p : people) all.push_back(p->client.myId());
  TChatingForm* w = a.windows->FindOrCreateChatWindow(all, true);
  ASSERT_NE(w, nullptr);
  w->show();
  // Three pieces: 180 + 180 + 40 characters.
  const QString text = QString(180, QChar(0x7532)) + QString(180, QChar(0x4E59)) + QString(40, QChar(0x4E19));
  w->MsgInput->setPlainText(text);
  w->SendInput();
  w->close();
  ASSERT_TRUE(a.windows->windows().empty());
  const std::int32_t aId = a.client.myId();
  for (std::size_t i = 1; i < people.size(); ++i) {
    ChatClient& b = *people[i];
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.historyText(aId).remove('\n') == text; }, 30000)) << "receiver " << i;
    EXPECT_EQ(a.historyText(b.client.myId()).remove('\n'), text) << "sender's file for receiver " << i;
  }
  EXPECT_TRUE(a.messages.empty());
}
