// The real mirelo-server on loopback with a seeded SQLite organisation, and a client with its
// directory and peer sessions, for the peer tests and the benchmark.
#pragma once

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/peer_sessions.h"

namespace mirelo::test {

inline QString serverBinary() {
  const QString env = qEnvironmentVariable("MIRELO_SERVER_BIN");
#ifdef MIRELO_SERVER_BIN
  return env.isEmpty() ? QStringLiteral(MIRELO_SERVER_BIN) : env;
#else
  return env;
#endif
}

class RealServer {
 public:
  bool start(QString& why, int users = 8) {
    if (!QFile::exists(serverBinary())) {
      why = serverBinary() + " does not exist";
      return false;
    }
    {
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost);
      port_ = probe.serverPort();
    }
    QFile ini(dir_.filePath("Server.ini"));
    if (!ini.open(QIODevice::WriteOnly)) return false;
    ini.write(QStringLiteral("[DATABASE SERVER]\r\nDBType=4\r\n\r\n[SQLite]\r\nFileName=mirelo.db\r\n\r\n"
                             "[ServerInfo]\r\nServerPort=%1\r\n")
                  .arg(port_)
                  .toLatin1());
    ini.close();
    for (const QStringList& args : {QStringList{"--dir", dir_.path(), "init-db"},
                                    QStringList{"--dir", dir_.path(), "seed-demo", "--users", QString::number(users)}}) {
      QProcess p;
      p.start(serverBinary(), args);
      if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        why = "mirelo-server " + args.join(' ') + " failed";
        return false;
      }
    }
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(serverBinary(), {"--dir", dir_.path()});
    if (!proc_.waitForStarted(10000)) {
      why = "mirelo-server did not start";
      return false;
    }
    const bool up = QTest::qWaitFor(
        [&] {
          QTcpSocket s;
          s.connectToHost(QHostAddress::LocalHost, port_);
          return s.waitForConnected(200);
        },
        15000);
    if (!up) why = "mirelo-server does not listen on its port";
    return up;
  }
  ~RealServer() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) proc_.kill();
  }
  quint16 port() const { return port_; }

 private:
  QTemporaryDir dir_;
  quint16 port_ = 0;
  QProcess proc_;
};

// One logged-in client with its peer side; counts what arrived.
struct PeerClient {
  client::TClientSettings s;
  client::Directory directory;
  std::unique_ptr<client::ClientSession> session;
  std::unique_ptr<client::PeerSessions> peers;
  std::vector<TChatMessage> received, delivered, undeliverable, stored;

  PeerClient(const QString& host, quint16 port, const QString& user, bool withPeers = true) {
    s.HostName = s.HostAddress = host;
    s.ServerPort = port;
    s.UserName = user;
    s.Password = "pass";
    s.DontAutoConnect = true;
    session = std::make_unique<client::ClientSession>(s);
    directory.attach(*session);
    if (!withPeers) return;
    peers = std::make_unique<client::PeerSessions>(*session, directory);
    QObject::connect(peers.get(), &client::PeerSessions::chatReceived, [this](const TChatMessage& m) { received.push_back(m); });
    QObject::connect(peers.get(), &client::PeerSessions::delivered, [this](const TChatMessage& m) { delivered.push_back(m); });
    QObject::connect(peers.get(), &client::PeerSessions::undeliverable,
                     [this](const TChatMessage& m, const QString&) { undeliverable.push_back(m); });
    QObject::connect(peers.get(), &client::PeerSessions::storedMessageArrived,
                     [this](const TChatMessage& m) { stored.push_back(m); });
  }
  ~PeerClient() {
    peers.reset();
    session->MDisconnectClick();
  }
  bool login(int ms = 10000) {
    session->ConnectAndLogin();
    return QTest::qWaitFor([&] { return session->loggedIn(); }, ms);
  }
  std::int32_t idOf(const std::string& code) const {
    for (const auto& a : directory.accounts())
      if (a.UserCode == code) return a.UserID;
    return 0;
  }
  std::int32_t myId() const { return directory.MyAccount() ? directory.MyAccount()->UserID : 0; }
};

inline TChatMessage chat(std::int32_t to, const std::string& text) {
  TChatMessage m;
  m.ReceiverID = to;
  m.Text = text;
  m.TextLength = static_cast<std::int32_t>(text.size());
  m.RoomCount = 1;
  m.Room[0] = to;
  return m;
}

}  // namespace mirelo::test
