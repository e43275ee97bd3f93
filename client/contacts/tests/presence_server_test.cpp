// Two clients against the real mirelo-server (started here on loopback with a seeded SQLite
// database): each sees the other's presence and renames in its contact tree, and automatic
// presence goes through the server's echo. A server that cannot start or answer a login fails
// every test.
#include <gtest/gtest.h>

#include <QTest>

#include "client/contacts/contact_tree.h"
#include "client/contacts/presence.h"
#include "client/core/client_session.h"
#include "client/testing/real_server.h"
#include "client/testing/server_suite.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

using client::testing::RealServer;

struct Desktop : DesktopProbe {
  std::optional<std::int64_t> idle = 0;
  std::optional<bool> fullScreen = false;
  std::optional<std::int64_t> inputIdleMs() override { return idle; }
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  std::optional<bool> foregroundFullScreen() override { return fullScreen; }
};

struct Client {
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  std::unique_ptr<PresenceController> presence;
  ContactTreeModel tree{directory};
  Desktop* desktop = nullptr;
  QStringList alerts;

  Client(quint16 port, const QString& user) {
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = port;
    s.UserName = user;
    s.Password = "pass";
    s.Hint = true;
    s.DontAutoConnect = true;
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    auto probe = std::make_unique<Desktop>();
    desktop = probe.get();
    presence = std::make_unique<PresenceController>(*session, directory, nullptr, std::move(probe));
    presence->setMainTree(&tree);
    presence->setSinceLogin([] { return PresenceController::kAlertQuietMs + 1; });
    QObject::connect(presence.get(), &PresenceController::alert,
                     [this](const QString&, const QString& text, const QString&, std::int32_t, int) { alerts << text; });
    QObject::connect(session.get(), &ClientSession::loginCompleted, [this] { tree.BuildContactTree(ViewStyle::OnOrOff); });
  }
  ~Client() { session->MDisconnectClick(); }
  bool login() {
    session->ConnectAndLogin();
    return QTest::qWaitFor([&] { return session->loggedIn(); }, 10000);
  }
  const TEmployeeInfo* byCode(const std::string& code) const {
    for (const auto& a : directory.accounts())
      if (a.UserCode == code) return &a;
    return nullptr;
  }
  QString nodeText(std::int32_t id) const {
    const auto nodes = tree.accountIndexes(id);
    return nodes.isEmpty() ? QString() : nodes[0].data().toString();
  }
  // A heartbeat and its answer: the server handles a connection's messages in order and answers
  // behind whatever it queued before, so on return everything sent before has been handled and
  // what it caused for this connection has arrived. Once logged in, also the end of the server's
  // login sequence (board, stored messages, work summaries), during which it drops presence
  // changes.
  bool fence() {
    if (!QTest::qWaitFor([&] { return session->now() > session->lastReplyTick(); }, 1000)) return false;
    const qint64 before = session->lastReplyTick();
    return session->send(cmdHeartbeat, THeartbeat{-1}) &&
           QTest::qWaitFor([&] { return session->lastReplyTick() > before; }, 30000);
  }
  bool ownStateIs(const char* state) {
    return QTest::qWaitFor([&] { return directory.MyAccount() && directory.MyAccount()->StateText == state; }, 5000);
  }
};

class TwoClients : public client::testing::RealServerSuite<TwoClients> {
 public:
  static client::testing::ServerOptions serverOptions() { return client::testing::ServerOptions::withUsers(6); }
  static bool answersLogin(RealServer& server) {
    Client probe(server.port(), "user1");
    return probe.login();
  }
};

TEST_F(TwoClients, SeeEachOthersPresenceAndRenames) {
  Client a(server_->port(), "user1");
  ASSERT_TRUE(a.login());
  Client b(server_->port(), "user2");
  ASSERT_TRUE(b.login());
  const TEmployeeInfo* bInA = a.byCode("user2");
  ASSERT_TRUE(bInA);
  const std::int32_t bId = bInA->UserID;
  const std::string bName = bInA->UserName;

  // b's login reached a: under "联机", with a popup.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.tree.accountIndexes(bId).value(0).parent() == a.tree.onlineRoot(); }, 5000));
  EXPECT_TRUE(a.alerts.contains(QString::fromStdString(bName) + " 刚刚上线"));

  ASSERT_TRUE(b.fence());
  ASSERT_TRUE(b.presence->SendStateChange("忙碌", false));
  ASSERT_TRUE(b.ownStateIs("忙碌"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.nodeText(bId) == QString::fromStdString(bName) + "（忙碌）"; }, 5000))
      << a.nodeText(bId).toStdString();
  EXPECT_EQ(a.tree.accountIndexes(bId)[0].data(ContactTreeModel::IconIndexRole).toInt(), kIconBusy);

  TNamePassword np{bId, "新同事", "pass"};
  ASSERT_TRUE(b.session->send(cmdChangeNamePassword, np));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.nodeText(bId) == "新同事（忙碌）"; }, 5000));

  b.session->MDisconnectClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.tree.accountIndexes(bId).value(0).parent() == a.tree.offlineRoot(); }, 5000));
  EXPECT_TRUE(a.alerts.contains("新同事 刚刚离线"));
}

TEST_F(TwoClients, AutomaticPresenceGoesThroughTheServer) {
  // Messages stored for user3 make its login sequence long: they go out 30 ms apart.
  Client watcher(server_->port(), "user4");
  ASSERT_TRUE(watcher.login());
  const TEmployeeInfo* target = watcher.byCode("user3");
  ASSERT_TRUE(target);
  const std::int32_t id = target->UserID;
  for (int i = 0; i < 40; ++i) {
    TChatMessage m;
    m.ReceiverID = id;
    m.SenderID = watcher.directory.MyAccount()->UserID;
    m.Stamp = 1000 + i;
    m.Text = "while you were away";
    ASSERT_TRUE(watcher.session->send(cmdChatMessage, m));
  }
  ASSERT_TRUE(watcher.fence());  // all stored

  // A change sent during that sequence is dropped by the server: the client goes on showing the
  // state the server holds, to itself and to the others, and the same change once the sequence
  // is over goes through.
  Client a(server_->port(), "user3");
  ASSERT_TRUE(a.login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.directory.MyAccount() != nullptr; }, 10000));
  ASSERT_TRUE(a.presence->SendStateChange("接听电话", false));
  ASSERT_TRUE(a.fence());
  EXPECT_EQ(a.directory.MyAccount()->StateText, "联机");
  ASSERT_TRUE(watcher.fence());  // an echo to the others was queued before this answer
  EXPECT_EQ(watcher.directory.FindAccount(id)->StateText, "联机");
  ASSERT_TRUE(a.presence->SendStateChange("接听电话", false));
  ASSERT_TRUE(a.ownStateIs("接听电话"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.directory.FindAccount(id)->StateText == "接听电话"; }, 5000));
  ASSERT_TRUE(a.presence->SendStateChange("联机", false));
  ASSERT_TRUE(a.ownStateIs("联机"));

  // Five minutes without input: away, flagged automatic; the next input brings it back.
  a.desktop->idle = PresenceController::kIdleAwayMs + 1000;
  a.presence->STimerTimer();
  ASSERT_TRUE(a.ownStateIs("离开"));
  EXPECT_TRUE(a.presence->AutoStateFlag());
  a.desktop->idle = 0;
  a.presence->STimerTimer();
  ASSERT_TRUE(a.ownStateIs("联机"));
  EXPECT_FALSE(a.presence->AutoStateFlag());

  // "离开" chosen by hand stays when input comes.
  ASSERT_TRUE(a.presence->SendStateChange("离开", false));
  ASSERT_TRUE(a.ownStateIs("离开"));
  a.presence->STimerTimer();
  ASSERT_TRUE(a.fence());  // a change it sent would have been echoed by now
  EXPECT_EQ(a.directory.MyAccount()->StateText, "离开");

  // A full-screen program: busy, and back when it leaves full screen.
  ASSERT_TRUE(a.presence->SendStateChange("联机", false));
  ASSERT_TRUE(a.ownStateIs("联机"));
  a.desktop->fullScreen = true;
  a.presence->STimerTimer();
  ASSERT_TRUE(a.ownStateIs("忙碌"));
  a.desktop->fullScreen = false;
  a.presence->STimerTimer();
  ASSERT_TRUE(a.ownStateIs("联机"));
}

}  // namespace
