// A client with its directory and peer sessions, logged in to the real mirelo-server that
// client/testing starts on loopback, for the peer, chat and media tests and the benchmarks.
#pragma once

#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <memory>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/peer_sessions.h"
#include "client/testing/real_server.h"
#include "client/testing/server_suite.h"

namespace mirelo::test {

// Runs the event loop until `done` holds (checked every 5 ms) or `ms` have passed. Unlike
// QTest::qWaitFor it never sleeps with events waiting, so latencies measured inside are the
// program's own, not the wait's.
template <class F>
bool waitFor(F done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll, limit;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  limit.setSingleShot(true);
  limit.start(ms);
  loop.exec();
  return done();
}

// The processor's model name, for the machine line a benchmark prints.
inline QString cpuModel() {
  QFile f("/proc/cpuinfo");
  if (!f.open(QIODevice::ReadOnly)) return "?";
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("model name")) return QString::fromUtf8(line.mid(line.indexOf(':') + 2));
  return "?";
}

// The real server of these tests: client/testing's launcher.
using client::testing::RealServer;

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

// A suite against the real server (client/testing/server_suite.h) whose probe is a login of user1
// without peer sessions.
template <class Suite>
class PeerServerSuite : public client::testing::RealServerSuite<Suite> {
 public:
  static bool answersLogin(RealServer& server) {
    PeerClient probe("127.0.0.1", server.port(), "user1", false);
    return probe.login();
  }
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
