// Logging in through real proxies on loopback (started by scripts/proxies.sh; the tests skip
// when its environment is not set, and fail so under ./test.sh). dante has no SOCKS4A; that request is checked byte by byte
// in proxy_handshake_test.
#include <gtest/gtest.h>

#include <QTest>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/testing/fake_server.h"
#include "client/testing/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::client::testing::FakeServer;

namespace {

int envPort(const char* name) { return qEnvironmentVariableIntValue(name); }

struct Route {
  const char* label;
  int category;
  const char* portVar;
  const char* host;  // the server as the client names it
  bool auth;
  bool succeeds;
};

// Test names and listings show the route's label, not the record's bytes.
void PrintTo(const Route& r, std::ostream* os) { *os << r.label; }

class ThroughProxy : public ::testing::TestWithParam<Route> {};

}  // namespace

TEST_P(ThroughProxy, LogsIn) {
  const Route r = GetParam();
  const int proxyPort = envPort(r.portVar);
  if (proxyPort == 0) MIRELO_MISSING(r.portVar << " not set: run scripts/proxies.sh start DIR and source DIR/env");

  FakeServer server(3);
  ASSERT_TRUE(server.listen());
  TClientSettings s;
  s.HostName = r.host;
  s.HostAddress = dottedIpv4(r.host);
  s.ServerPort = server.port();
  s.ProxyCategory = r.category;
  s.ProxyAddress = "127.0.0.1";
  s.ProxyPort = proxyPort;
  if (r.auth) {
    s.ProxyUsername = qEnvironmentVariable("MIRELO_TEST_DANTE_USER");
    s.ProxyPassword = r.succeeds ? qEnvironmentVariable("MIRELO_TEST_DANTE_PASSWORD") : QStringLiteral("wrong");
  } else if (r.category == 1) {
    s.ProxyUsername = "someone";  // SOCKS4 carries it as the user id
  }
  s.UserName = "user2";
  s.Password = "pass";
  s.DontAutoConnect = true;
  Directory directory;
  ClientSession session(s);
  directory.attach(session);
  session.setTimings({50000, 5000, 4000, 3});
  QString balloon;
  QObject::connect(&session, &ClientSession::balloon, [&](const QString& t, const QString&, int, bool) { balloon = t; });
  session.ConnectAndLogin();
  if (r.succeeds) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.loggedIn(); }, 15000)) << r.label << " " << balloon.toStdString()
                                                                           << " " << session.link().lastError().toStdString();
    ASSERT_EQ(server.logins.size(), 1u);
    EXPECT_EQ(server.logins[0].UserCode, "user2");
    // The proxy leaves from an address of its own: the login came through it, not around it.
    EXPECT_EQ(server.peerAddresses, QStringList{qEnvironmentVariable("MIRELO_TEST_PROXY_OUTGOING")});
    EXPECT_EQ(directory.MyAccount()->UserID, 2);
    // The tunnel carries the heartbeat both ways.
    const qint64 before = session.lastReplyTick();
    session.heartbeatTimer().setInterval(50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.lastReplyTick() > before; }, 5000));
  } else {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !balloon.isEmpty(); }, 30000)) << r.label;
    EXPECT_EQ(balloon, "连接失败");
    EXPECT_TRUE(server.logins.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughProxy,
    ::testing::Values(Route{"Socks4Dante", 1, "MIRELO_TEST_DANTE_PORT", "127.0.0.1", false, true},
                      Route{"Socks4ByNameResolvedHere", 1, "MIRELO_TEST_DANTE_PORT", "localhost", false, true},
                      Route{"Socks5Dante", 3, "MIRELO_TEST_DANTE_PORT", "127.0.0.1", false, true},
                      Route{"Socks5ByName", 3, "MIRELO_TEST_DANTE_PORT", "localhost", false, true},
                      Route{"Socks5Password", 3, "MIRELO_TEST_DANTE_AUTH_PORT", "127.0.0.1", true, true},
                      Route{"Socks5WrongPassword", 3, "MIRELO_TEST_DANTE_AUTH_PORT", "127.0.0.1", true, false},
                      Route{"HttpTinyproxy", 4, "MIRELO_TEST_TINYPROXY_PORT", "127.0.0.1", false, true},
                      Route{"HttpSquidAnswersHttp11", 4, "MIRELO_TEST_SQUID_PORT", "127.0.0.1", false, true}),
    [](const auto& info) { return std::string(info.param.label); });
