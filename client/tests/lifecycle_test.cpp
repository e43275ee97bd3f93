// The whole client (main window, controller, conversations, peer side) offscreen against the real
// mirelo-server: what a logout, a lost connection and the next login on the same client do to the
// state of the login that ended. Colleagues are lighter clients (session, directory, peer side).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "client/app/login_panel.h"
#include "client/app/logic/controller.h"
#include "client/app/main_window.h"
#include "client/chat/conversations.h"
#include "client/chat/rendering.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/directory.h"
#include "client/office/office_services.h"
#include "client/peer/file_transfers.h"
#include "client/peer/peer_sessions.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::PeerClient;
using mirelo::test::RealServer;

namespace {

class Lifecycle : public client::testing::RealServerSuite<Lifecycle> {
 public:
  static client::testing::ServerOptions serverOptions() {
    client::testing::ServerOptions o;
    o.users = 8;
    o.quiet = true;
    return o;
  }

 protected:
  void SetUp() override {
    // A server that cannot start is a failure here, never a skip.
    ASSERT_TRUE(failure_.isEmpty()) << failure_.toStdString();
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    QSettings s(dir.filePath("settings.ini"), QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(server_->port()));
    s.setValue("Login/DontAutoConnect", "1");
  }
  void TearDown() override {
    w.reset();
    second.reset();
  }

  static std::unique_ptr<TFMain> client(const QString& home, QStringList& notices) {
    auto m = std::make_unique<TFMain>(ClientOptions{home, home + "/settings.ini", false});
    m->notify = [&notices](const QString& caption, const QString& text) { notices << caption + "/" + text; };
    m->ActiveFormCreate();
    return m;
  }
  void start() { w = client(dir.path(), notices); }
  [[nodiscard]] static bool loginAs(TFMain& m, const QString& user) {
    m.loginPanel()->EDUserName->setText(user);
    m.loginPanel()->EDPassword->setText("pass");
    m.LoginClick();
    return QTest::qWaitFor([&] { return m.session().loggedIn(); }, 10000);
  }
  [[nodiscard]] bool loginAs(const QString& user) { return loginAs(*w, user); }
  ClientController& c() { return w->controller(); }
  std::int32_t idOf(const std::string& code) {
    for (const auto& a : c().directory().accounts())
      if (a.UserCode == code) return a.UserID;
    return 0;
  }
  // Types `text` into the conversation with `userId` and sends it.
  TChatingForm* say(std::int32_t userId, const QString& text) {
    c().OpenContactConversation(userId);
    TChatingForm* f = w->chatWindows().FindOrCreateChatWindow(TRecipientSet{c().me()->UserID, userId}, false);
    if (!f) return nullptr;
    f->MsgInput->setPlainText(text);
    f->SendInput();
    return f;
  }

  QTemporaryDir dir;
  std::unique_ptr<TFMain> w, second;
  QStringList notices;
};

// Texts of the records that came from `sender`, in arrival order.
QStringList textsFrom(const PeerClient& p, std::int32_t sender) {
  QStringList out;
  for (const auto* list : {&p.received, &p.stored})
    for (const TChatMessage& m : *list)
      if (m.SenderID == sender) out << chatMessageText(m);
  return out;
}

}  // namespace

// 注销 with a conversation open and a message typed a moment before: the window closes, the message
// reaches its receiver once (at his next login, from the server's store), and the next account
// logging in on this client sees nothing of the first one's and sends nothing in its name.
TEST_F(Lifecycle, LogoutEndsTheLoginAndTheNextAccountSeesNothingOfIt) {
  PeerClient partner("127.0.0.1", server_->port(), "user3");
  ASSERT_TRUE(partner.login());
  start();
  ASSERT_TRUE(loginAs("user1"));
  const std::int32_t me = c().me()->UserID, other = idOf("user3");
  ASSERT_NE(other, 0);

  // One message goes out and is acknowledged as usual.
  ASSERT_NE(say(other, QStringLiteral("早上好")), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return textsFrom(partner, me).contains(QStringLiteral("早上好")); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return c().peers().pendingCount() == 0; }, 10000));

  // The next is typed and the user logs out at once: it has not left the send queue yet.
  ASSERT_NE(say(other, QStringLiteral("我先下线了")), nullptr);
  w->session().MDisconnectClick();
  EXPECT_TRUE(w->chatWindows().windows().empty());
  EXPECT_EQ(c().peers().pendingCount(), 0u);
  EXPECT_TRUE(c().office().receivedNotices().empty());
  EXPECT_TRUE(c().conversations().all().empty());

  // Another account on the same client: none of user1's windows, nothing sent in its name.
  ASSERT_TRUE(loginAs("user2"));
  const std::int32_t second = c().me()->UserID;
  EXPECT_TRUE(w->chatWindows().windows().empty());
  EXPECT_EQ(c().peers().pendingCount(), 0u);
  EXPECT_FALSE(QTest::qWaitFor([&] { return textsFrom(partner, second).size() > 0; }, 1500));

  // The receiver finds the message at his next login, once.
  partner.session->MDisconnectClick();
  partner.received.clear();
  partner.stored.clear();
  ASSERT_TRUE(partner.login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return textsFrom(partner, me).contains(QStringLiteral("我先下线了")); }, 10000));
  QTest::qWait(500);
  EXPECT_EQ(textsFrom(partner, me), QStringList{QStringLiteral("我先下线了")});
}

// The connection is lost (the server stops) a moment after a message was typed: that message is
// kept for its own account. Another account logging in next on this client sends nothing of it;
// the same account's next login sends it, once, in its own name.
TEST_F(Lifecycle, AMessageCutOffByALostConnectionWaitsForItsOwnAccount) {
  start();
  ASSERT_TRUE(loginAs("user5"));
  const std::int32_t me = c().me()->UserID, other = idOf("user6");
  ASSERT_NE(say(other, QStringLiteral("网断之前写的")), nullptr);
  server_->stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->session().state() == ClientSession::State::LoggedOut; }, 10000));
  EXPECT_TRUE(w->chatWindows().windows().empty());
  EXPECT_EQ(c().peers().pendingCount(), 0u);  // kept on disk for user5, not in memory
  QString why;
  ASSERT_TRUE(server_->start(why)) << why.toStdString();

  PeerClient partner("127.0.0.1", server_->port(), "user6");
  ASSERT_TRUE(partner.login());
  ASSERT_TRUE(loginAs("user7"));
  const std::int32_t second = c().me()->UserID;
  EXPECT_FALSE(QTest::qWaitFor([&] { return !textsFrom(partner, me).isEmpty() || !textsFrom(partner, second).isEmpty(); }, 2000));
  w->session().MDisconnectClick();

  ASSERT_TRUE(loginAs("user5"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !textsFrom(partner, me).isEmpty(); }, 15000));
  QTest::qWait(500);
  EXPECT_EQ(textsFrom(partner, me), QStringList{QStringLiteral("网断之前写的")});
  EXPECT_TRUE(textsFrom(partner, second).isEmpty());
}

// 注销 while a file offer is open between two clients: the transfer ends on both sides at once
// (the watchdog, which would end it after a minute here, has no part in it).
TEST_F(Lifecycle, LogoutEndsATransferOnBothSides) {
  QTemporaryDir otherHome;
  QStringList otherNotices;
  {
    QSettings s(otherHome.filePath("settings.ini"), QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(server_->port()));
    s.setValue("Login/DontAutoConnect", "1");
  }
  start();
  second = client(otherHome.path(), otherNotices);
  ASSERT_TRUE(loginAs("user1"));
  ASSERT_TRUE(loginAs(*second, "user8"));
  for (TFMain* m : {w.get(), second.get()}) {
    FileTransfers::Options o = m->controller().transfers().options();
    o.watchdogMs = 60000;
    m->controller().transfers().setOptions(o);
  }
  int arrived = 0;
  std::vector<TransferEnd> endedThere, endedHere;
  QObject::connect(&second->controller().transfers(), &FileTransfers::offerArrived, [&](const TransferView&) { ++arrived; });
  QObject::connect(&second->controller().transfers(), &FileTransfers::ended,
                   [&](const TransferView&, TransferEnd how, std::int32_t) { endedThere.push_back(how); });
  QObject::connect(&c().transfers(), &FileTransfers::ended,
                   [&](const TransferView&, TransferEnd how, std::int32_t) { endedHere.push_back(how); });
  QFile f(dir.filePath("report.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(200000, 'x'));
  f.close();
  c().sendFileTo(idOf("user8"), f.fileName());
  ASSERT_TRUE(QTest::qWaitFor([&] { return arrived == 1; }, 10000));

  w->session().MDisconnectClick();
  EXPECT_EQ(endedHere.size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return endedThere.size() == 1; }, 10000));
  EXPECT_EQ(endedThere.front(), TransferEnd::Cancelled);
}
