// Against the real mirelo-server, started here on loopback with a seeded SQLite database. Every
// test fails when the server cannot start or answer a login (it skips only while the program was never built).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/name_password_form.h"
#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/testing/real_server.h"
#include "client/testing/server_suite.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

using client::testing::RealServer;

// One complete client without a window. The session keeps working with the settings in s: tests
// change s after construction and the next login uses the new values. The balloon handler captures
// this, so a Client has to stay where it was built. Members are destroyed in reverse order, the
// session before the directory and the settings.
struct Client {
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  QString balloonTitle, balloonText;

  Client(quint16 port, const QString& user, const QString& password) {
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = port;
    s.UserName = user;
    s.Password = password;
    s.AutoConnectInterval = 1;
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    // A heartbeat every 50 seconds, 10 seconds for the answer to a login, 3 seconds for each
    // connection attempt and 3 attempts.
    session->setTimings({50000, 10000, 3000, 3});
    QObject::connect(session.get(), &ClientSession::balloon, [this](const QString& t, const QString& x, int, bool) {
      balloonTitle = t;
      balloonText = x;
    });
  }
  // Starts a login only when there is none yet, then runs the event loop until it succeeds. A
  // refusal is not noticed here: it shows as false after the whole waiting time.
  bool login(int ms = 10000) {
    if (!session->loggedIn()) session->ConnectAndLogin();
    return QTest::qWaitFor([&] { return session->loggedIn(); }, ms);
  }
};

// Each test logs in with an account of its own, because a second login ends the first and one test
// changes a password for good. user1 is left to the probe and the proxy routes.
class AgainstRealServer : public client::testing::RealServerSuite<AgainstRealServer> {
 public:
  static client::testing::ServerOptions serverOptions() {
    client::testing::ServerOptions o;
    // Covers user1 to user6, the accounts used below; a test that needs another account has to
    // raise this number.
    o.users = 6;
    o.moreSections = QStringLiteral("[AutoConnect]\r\nInterval=1\r\n");
    return o;
  }
  static bool answersLogin(RealServer& server) {
    Client probe(server.port(), "user1", "pass");
    // The result is kept before the logout, since the session is no longer logged in afterwards.
    const bool ok = probe.login(30000);
    probe.session->MDisconnectClick();
    return ok;
  }
};

}  // namespace

TEST_F(AgainstRealServer, LoginHeartbeatAndLogout) {
  Client c(server_->port(), "user2", "pass");
  ASSERT_TRUE(c.login());
  ASSERT_NE(c.directory.MyAccount(), nullptr);
  EXPECT_EQ(c.directory.MyAccount()->UserCode, "user2");
  EXPECT_GE(c.directory.accounts().size(), 6u);
  EXPECT_FALSE(c.directory.depts().empty());
  EXPECT_EQ(c.balloonTitle, "登录成功");
  const qint64 before = c.session->lastReplyTick();
  // With the 50 seconds set in Client no heartbeat would fall into the wait below. Changing the
  // interval of a running QTimer restarts it, so the first one now goes out after 200 ms.
  c.session->heartbeatTimer().setInterval(200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.session->lastReplyTick() > before; }, 5000));
  c.session->MDisconnectClick();
  EXPECT_EQ(c.session->state(), ClientSession::State::LoggedOut);
  EXPECT_FALSE(c.session->autoConnectTimer().isActive());
}

TEST_F(AgainstRealServer, WrongPasswordIsRefused) {
  Client c(server_->port(), "user3", "not-the-password");
  // Calls the session directly, because login() would wait for a success that does not come. The
  // balloon marks the end of the attempt.
  c.session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c.balloonTitle.isEmpty(); }, 10000));
  EXPECT_EQ(c.balloonTitle, "登录失败");
  EXPECT_EQ(c.balloonText, "请检查用户名和密码！");
  EXPECT_FALSE(c.session->autoConnectTimer().isActive());
}

TEST_F(AgainstRealServer, SecondLoginOfTheSameAccountEndsTheFirst) {
  Client first(server_->port(), "user4", "pass");
  ASSERT_TRUE(first.login());
  Client second(server_->port(), "user4", "pass");
  ASSERT_TRUE(second.login());
  // The first client learns of the second login through its own connection, so its logout arrives
  // some time after the second one is in and has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.session->state() == ClientSession::State::LoggedOut; }, 10000));
  EXPECT_EQ(first.balloonTitle, "登录失败");
  EXPECT_EQ(first.balloonText, "相同的用户在其它位置刚刚登录！");
  EXPECT_FALSE(first.session->autoConnectTimer().isActive());  // no tug of war between the two
  EXPECT_TRUE(second.session->loggedIn());
  second.session->MDisconnectClick();
}

TEST_F(AgainstRealServer, PasswordDialogRenamesAndTheNewPasswordWorks) {
  Client c(server_->port(), "user5", "pass");
  ASSERT_TRUE(c.login());
  TChangeNameAndPasswordForm f(*c.session, c.directory);
  QStringList notes;
  f.notify = [&](const QString& caption, const QString& text) { notes << caption + "/" + text; };
  f.EDOldPassword->setText("pass");
  f.EDNewPassword->setText("pass5");
  f.EDConfirm->setText("pass5");
  f.UpdateClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notes.isEmpty(); }, 10000));
  EXPECT_EQ(notes.back(), "提示/更改呢称/密码成功！");
  // The dialog also updates the settings the session logs in with, so the login after the logout
  // below sends the new password without further help.
  EXPECT_EQ(c.s.Password, "pass5");
  c.session->MDisconnectClick();
  ASSERT_TRUE(c.login());
  c.session->MDisconnectClick();

  // A fresh client with its own settings still holds the old password, which the server must now
  // refuse.
  Client old(server_->port(), "user5", "pass");
  old.session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !old.balloonTitle.isEmpty(); }, 10000));
  EXPECT_EQ(old.balloonText, "请检查用户名和密码！");
}

TEST_F(AgainstRealServer, ReconnectsAfterTheServerRestarts) {
  Client c(server_->port(), "user6", "pass");
  ASSERT_TRUE(c.login());
  server_->stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.session->state() == ClientSession::State::LoggedOut; }, 10000));
  // Losing the server arms the reconnection, unlike a logout by the user. Nothing below calls
  // ConnectAndLogin again, so the login at the end can come only from this timer.
  EXPECT_TRUE(c.session->autoConnectTimer().isActive());
  QString why;
  // The client still holds the port it was given at the start, so the server has to come back on
  // the same one.
  ASSERT_TRUE(server_->start(why)) << why.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return c.session->loggedIn(); }, 20000));
}

TEST_F(AgainstRealServer, LogsInThroughEveryProxyKind) {
  struct Route {
    const char* label;
    int category;
    const char* portVar;
    bool auth;
  };
  const Route routes[] = {{"socks4", 1, "MIRELO_TEST_DANTE_PORT", false},
                          {"socks5", 3, "MIRELO_TEST_DANTE_PORT", false},
                          {"socks5 with password", 3, "MIRELO_TEST_DANTE_AUTH_PORT", true},
                          {"http tinyproxy", 4, "MIRELO_TEST_TINYPROXY_PORT", false},
                          {"http squid", 4, "MIRELO_TEST_SQUID_PORT", false}};
  for (const Route& r : routes) {
    // An unset variable and one that is not a number both read as 0, which counts as a missing
    // proxy.
    const int port = qEnvironmentVariableIntValue(r.portVar);
    if (port == 0) MIRELO_MISSING(r.portVar << " not set: run scripts/proxies.sh start DIR and source DIR/env");
    Client c(server_->port(), "user1", "pass");
    // The proxy is entered after the session was built but before it connects, which is early
    // enough because the settings are read when connecting.
    c.s.ProxyCategory = r.category;
    c.s.ProxyAddress = "127.0.0.1";
    c.s.ProxyPort = port;
    if (r.auth) {
      c.s.ProxyUsername = qEnvironmentVariable("MIRELO_TEST_DANTE_USER");
      c.s.ProxyPassword = qEnvironmentVariable("MIRELO_TEST_DANTE_PASSWORD");
    }
    EXPECT_TRUE(c.login()) << r.label << ": " << c.balloonText.toStdString();
    // The server saw the proxy's own address (the client connects from 127.0.0.1): the login
    // came through the proxy, not around it.
    ASSERT_TRUE(c.directory.MyAccount()) << r.label;
    EXPECT_EQ(c.directory.MyAccount()->PeerIP, qEnvironmentVariable("MIRELO_TEST_PROXY_OUTGOING").toStdString()) << r.label;
    // All routes share user1, and a second login would end the first, so each route logs out
    // before the next one starts.
    c.session->MDisconnectClick();
  }
}
