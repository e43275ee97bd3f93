// Encrypted connections against the real mirelo-server (TLS port on, its certificate from
// make-cert): trust on first use and the pinned fingerprint, a session resumed with its ticket, a
// refused and a changed certificate, a certificate the system trusts, the plain port beside it, a
// client pointed at a port where no TLS port listens, and TLS inside every proxy kind
// (dante and squid from scripts/proxies.sh; those cases skip without its environment).
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "client/app/trust_dialog.h"
#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/core/settings_store.h"
#include "client/testing/real_server.h"
#include "client/testing/server_suite.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

bool run(const QString& program, const QStringList& args, QString* out = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (out) *out = QString::fromLocal8Bit(p.readAll());
  return ok;
}

using TlsServer = client::testing::RealServer;

struct Client {
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  QString balloonTitle, balloonText;
  QStringList asked;  // fingerprints the trust question was asked about
  bool answer = true;

  Client(const TlsServer& server, SettingsStore* store, const QString& host = "127.0.0.1") {
    s.HostName = host;
    s.HostAddress = dottedIpv4(host);
    s.ServerPort = server.port();
    s.TlsPort = server.tlsPort();
    s.Encrypted = true;
    s.UserName = "user2";
    s.Password = "pass";
    s.DontAutoConnect = true;
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    session->setTimings({50000, 10000, 4000, 3});
    session->setTrustStore(store);
    session->setTrustQuestion([this](const QString&, const QString& fp) {
      asked << fp;
      return answer;
    });
    QObject::connect(session.get(), &ClientSession::balloon, [this](const QString& t, const QString& x, int, bool) {
      balloonTitle = t;
      balloonText = x;
    });
  }
  bool login(int ms = 15000) {
    session->ConnectAndLogin();
    return QTest::qWaitFor([&] { return session->loggedIn() || !balloonTitle.isEmpty(); }, ms) && session->loggedIn();
  }
};

class Encrypted : public client::testing::RealServerSuite<Encrypted> {
 public:
  static client::testing::ServerOptions serverOptions() {
    client::testing::ServerOptions o;
    o.users = 6;
    o.tls = true;
    o.moreSections = QStringLiteral("[AutoConnect]\r\nInterval=1\r\n");
    return o;
  }

 protected:
  void SetUp() override {
    RealServerSuite::SetUp();
    store_ = SettingsStore::open(dir_.filePath("Mirelo.ini"));
  }
  QTemporaryDir dir_;
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace

TEST_F(Encrypted, FirstUseAsksOnceThenThePinnedCertificateIsTaken) {
  {
    Client c(*server_, store_.get());
    ASSERT_TRUE(c.login()) << c.balloonText.toStdString() << " " << c.session->link().lastError().toStdString();
    EXPECT_TRUE(c.session->link().encrypted());
    ASSERT_EQ(c.asked, QStringList{server_->fingerprint()}) << "asked once, about the certificate make-cert printed";
    EXPECT_EQ(c.directory.MyAccount()->UserID, 2);
  }
  const QString server = "127.0.0.1:" + QString::number(server_->tlsPort());
  EXPECT_EQ(trustedFingerprint(*store_, server), server_->fingerprint()) << "kept per host:port";
  // The next start reads the store from the file: no question.
  store_ = SettingsStore::open(dir_.filePath("Mirelo.ini"));
  Client again(*server_, store_.get());
  ASSERT_TRUE(again.login()) << again.balloonText.toStdString();
  EXPECT_TRUE(again.asked.isEmpty());
  // The question's text carries the server and the whole fingerprint.
  QString text = serverTrustText(server, server_->fingerprint());
  EXPECT_TRUE(text.contains(server));
  EXPECT_TRUE(text.remove('\n').remove(':').contains(QString(server_->fingerprint()).remove(':')));
}

// The ticket the server sent is kept per server: the next login resumes the TLS session instead
// of making a full handshake (fewer round trips, no certificate exchange), and the link says so.
TEST_F(Encrypted, NextLoginResumesTheSessionWithTheServersTicket) {
  ServerLink::forgetSessionTicket("127.0.0.1:" + QString::number(server_->tlsPort()));
  {
    Client c(*server_, store_.get());
    ASSERT_TRUE(c.login()) << c.balloonText.toStdString();
    EXPECT_FALSE(c.session->link().resumed()) << "the first login makes a full handshake";
  }
  Client again(*server_, store_.get());
  ASSERT_TRUE(again.login()) << again.balloonText.toStdString();
  EXPECT_TRUE(again.session->link().encrypted());
  EXPECT_TRUE(again.session->link().resumed());
  EXPECT_EQ(again.session->link().peerFingerprint(), server_->fingerprint());
  EXPECT_EQ(again.directory.MyAccount()->UserID, 2);
}

TEST_F(Encrypted, RefusedOrChangedCertificatesEndTheConnectionWithTheirMessage) {
  const QString server = "127.0.0.1:" + QString::number(server_->tlsPort());
  struct Case {
    const char* label;
    QString pinned;
    bool answer;
    const char* message;
    bool asks;
  } cases[] = {
      {"declined on first use", {}, false, "未信任服务器", true},
      {"certificate changed", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
       true, "证书已经改变", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    forgetTrustedFingerprints(*store_, "127.0.0.1");
    if (!k.pinned.isEmpty()) storeTrustedFingerprint(*store_, server, k.pinned);
    Client c(*server_, store_.get());
    c.answer = k.answer;
    EXPECT_FALSE(c.login());
    EXPECT_EQ(c.balloonTitle, "连接失败");
    EXPECT_TRUE(c.balloonText.contains(QString::fromUtf8(k.message))) << c.balloonText.toStdString();
    EXPECT_EQ(c.asked.isEmpty(), !k.asks);
    EXPECT_TRUE(c.session->link().certificateRefused());
    EXPECT_EQ(trustedFingerprint(*store_, server), k.pinned) << "nothing new is trusted";
    if (!k.pinned.isEmpty()) {
      EXPECT_TRUE(c.balloonText.contains(server_->fingerprint())) << "both fingerprints are shown";
      EXPECT_TRUE(c.balloonText.contains(k.pinned));
    }
  }
}

// The plain port still serves a client with encryption off (older clients, or a site that has not
// switched), and such a client is never asked about certificates.
TEST_F(Encrypted, PlainConnectionStillLogsIn) {
  Client c(*server_, store_.get());
  c.s.Encrypted = false;
  ASSERT_TRUE(c.login()) << c.balloonText.toStdString();
  EXPECT_FALSE(c.session->link().encrypted());
  EXPECT_TRUE(c.asked.isEmpty());
}

// A server without a TLS port (nothing listens on the client's encrypted port, while the plain port
// serves): the login fails with the server's address and port and what the administrator can do,
// and never goes on in clear on the plain port. With encryption off, the same refusal is the
// usual connection failure and says nothing about encryption.
TEST_F(Encrypted, NoTlsPortOnTheServerIsSaidInWordsAUserCanActOn) {
  const quint16 closed = client::testing::freePort({server_->port(), server_->tlsPort()});
  struct Case {
    const char* label;
    bool encrypted;
    QStringList says;
    QStringList never;
  } cases[] = {
      {"encrypted",
       true,
       {"127.0.0.1", QString::number(closed), "没有开放加密端口", "管理员", "TlsPort"},
       {}},
      {"plain", false, {"未能连接至服务器"}, {"加密"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Client c(*server_, store_.get());
    c.s.Encrypted = k.encrypted;
    (k.encrypted ? c.s.TlsPort : c.s.ServerPort) = closed;
    EXPECT_FALSE(c.login());
    ASSERT_EQ(c.balloonTitle, "连接失败") << c.balloonText.toStdString();
    for (const QString& w : k.says) EXPECT_TRUE(c.balloonText.contains(w)) << c.balloonText.toStdString() << " lacks " << w.toStdString();
    for (const QString& w : k.never) EXPECT_FALSE(c.balloonText.contains(w)) << c.balloonText.toStdString();
    EXPECT_TRUE(c.session->link().connectionRefused());
    EXPECT_FALSE(c.session->link().certificateRefused());
    // Nothing else was tried: no plain login behind the message, no certificate question.
    EXPECT_FALSE(QTest::qWaitFor([&] { return c.session->loggedIn() || c.session->link().isOpening(); }, 500));
    EXPECT_FALSE(c.session->link().isOpen());
    EXPECT_TRUE(c.asked.isEmpty());
  }
}

// A certificate vouched for by an authority this system trusts is taken without a question.
TEST_F(Encrypted, CertificateTheSystemTrustsIsTakenWithoutAsking) {
  const QString cert = server_->file("ca.crt"), key = server_->file("ca.key");
  QString out;
  ASSERT_TRUE(run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                               key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1"},
                  &out))
      << "openssl req failed: " << out.toStdString();
  // The server's pair becomes that certificate; the system's authorities gain it.
  QFile::remove(server_->file("mirelo.crt.bak"));
  QFile::remove(server_->file("mirelo.key.bak"));
  QFile::rename(server_->file("mirelo.crt"), server_->file("mirelo.crt.bak"));
  QFile::rename(server_->file("mirelo.key"), server_->file("mirelo.key.bak"));
  QFile::copy(cert, server_->file("mirelo.crt"));
  QFile::copy(key, server_->file("mirelo.key"));
  server_->stop();
  QString why;
  ASSERT_TRUE(server_->start(why)) << why.toStdString();
  const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
  QSslConfiguration conf = before;
  conf.addCaCertificates(QSslCertificate::fromPath(cert));
  QSslConfiguration::setDefaultConfiguration(conf);

  Client c(*server_, store_.get());
  const bool in = c.login();
  QSslConfiguration::setDefaultConfiguration(before);
  EXPECT_TRUE(in) << c.balloonText.toStdString();
  EXPECT_TRUE(c.asked.isEmpty());
  c.session->MDisconnectClick();

  // Back to the make-cert pair for the other tests.
  QFile::remove(server_->file("mirelo.crt"));
  QFile::remove(server_->file("mirelo.key"));
  QFile::rename(server_->file("mirelo.crt.bak"), server_->file("mirelo.crt"));
  QFile::rename(server_->file("mirelo.key.bak"), server_->file("mirelo.key"));
  server_->stop();
  ASSERT_TRUE(server_->start(why)) << why.toStdString();
}

namespace {

struct Route {
  const char* label;
  int category;
  const char* portVar;
};
void PrintTo(const Route& r, std::ostream* os) { *os << r.label; }
class EncryptedThroughProxy : public Encrypted, public ::testing::WithParamInterface<Route> {};

}  // namespace

// The proxy's tunnel first, then TLS inside it, and the heartbeat both ways through both.
TEST_P(EncryptedThroughProxy, LogsIn) {
  const Route r = GetParam();
  const int proxyPort = qEnvironmentVariableIntValue(r.portVar);
  if (proxyPort == 0) MIRELO_MISSING(r.portVar << " not set: run scripts/proxies.sh start DIR and source DIR/env");
  storeTrustedFingerprint(*store_, "127.0.0.1:" + QString::number(server_->tlsPort()), server_->fingerprint());
  Client c(*server_, store_.get());
  c.s.ProxyCategory = r.category;
  c.s.ProxyAddress = "127.0.0.1";
  c.s.ProxyPort = proxyPort;
  if (r.category == 1) c.s.ProxyUsername = "someone";
  ASSERT_TRUE(c.login()) << r.label << " " << c.balloonText.toStdString() << " "
                         << c.session->link().lastError().toStdString();
  EXPECT_TRUE(c.session->link().encrypted());
  EXPECT_TRUE(c.asked.isEmpty());
  // The server saw the proxy's own address: the tunnel, not a direct connection, carried it.
  ASSERT_TRUE(c.directory.MyAccount());
  EXPECT_EQ(c.directory.MyAccount()->PeerIP, qEnvironmentVariable("MIRELO_TEST_PROXY_OUTGOING").toStdString());
  const qint64 before = c.session->lastReplyTick();
  c.session->heartbeatTimer().setInterval(50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.session->lastReplyTick() > before; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Proxies, EncryptedThroughProxy,
                         ::testing::Values(Route{"Socks4Dante", 1, "MIRELO_TEST_DANTE_PORT"},
                                           Route{"Socks5Dante", 3, "MIRELO_TEST_DANTE_PORT"},
                                           Route{"HttpSquid", 4, "MIRELO_TEST_SQUID_PORT"},
                                           Route{"HttpTinyproxy", 4, "MIRELO_TEST_TINYPROXY_PORT"}),
                         [](const auto& info) { return std::string(info.param.label); });
