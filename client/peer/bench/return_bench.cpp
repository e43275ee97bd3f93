// mirelo-peer-return-bench [runs]: how soon a contact whose program died and started again gets
// our messages by the direct path. Two clients on the real mirelo-server on loopback, default
// timings (MsgTimer I = 5000 ms); a confirmed direct path between them; b's program dies (sockets
// closed, nothing said) and a new one logs in as b. From the moment b's login completes, a sends
// b a message every 100 ms. Measured from that moment: the first message to arrive (by any path)
// and the first to arrive by the direct path, and when a's session confirmed the new path. Twice: with a's presence calling forgetPeer when b
// goes "断开" (what the client does), and without (a's session still bound to b's old port).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "client/contacts/presence.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {


struct Result {
  bool ok = false;
  double firstMs = -1, peerMs = -1, readyMs = -1;
  int sent = 0;
};

Result once(quint16 port, bool forget, const char* aUser, const char* bUser) {
  Result r;
  test::PeerClient a("127.0.0.1", port, aUser);
  PresenceController presence(*a.session, a.directory, nullptr);
  bool gone = false;
  QObject::connect(&presence, &PresenceController::userDisconnected, [&](std::int32_t) {
    gone = true;
    if (forget) a.peers->forgetPeer(a.idOf(bUser));
  });
  auto b = std::make_unique<test::PeerClient>("127.0.0.1", port, bUser);
  if (!a.login() || !b->login()) return r;
  const std::int32_t bId = b->myId();
  TMySocket* s = a.peers->chatSession(bId);
  if (!s || !QTest::qWaitFor([&] { return !s->Connecting; }, 8000)) return r;
  auto hello = test::chat(bId, "hello");
  a.peers->sendChat(hello);
  if (!QTest::qWaitFor([&] { return a.delivered.size() == 1; }, 5000)) return r;

  b.reset();  // died: the server tells a "断开"
  if (!QTest::qWaitFor([&] { return gone; }, 10000)) return r;
  b = std::make_unique<test::PeerClient>("127.0.0.1", port, bUser);
  QElapsedTimer clock;
  QTimer sender;
  sender.setInterval(100);
  sender.setTimerType(Qt::PreciseTimer);
  QObject::connect(&sender, &QTimer::timeout, [&] {
    auto m = test::chat(bId, "after " + std::to_string(r.sent++));
    a.peers->sendChat(m);
  });
  QObject::connect(b->session.get(), &ClientSession::loginCompleted, [&] {
    clock.start();
    sender.start();
  });
  QObject::connect(a.peers.get(), &PeerSessions::peerConnected, [&](std::int32_t id) {
    if (id == bId && clock.isValid() && r.readyMs < 0) r.readyMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  });
  std::uint64_t viaPeer = 0;
  QObject::connect(b->peers.get(), &PeerSessions::chatReceived, [&](const TChatMessage&) {
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    if (r.firstMs < 0) r.firstMs = ms;
    if (b->peers->chatViaPeer() > viaPeer && r.peerMs < 0) r.peerMs = ms;
    viaPeer = b->peers->chatViaPeer();
  });
  if (!b->login()) return r;
  r.ok = test::waitFor([&] { return r.peerMs >= 0; }, 60000);
  sender.stop();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  test::RealServer server;
  QString why;
  if (!server.launch(client::testing::ServerOptions::withUsers(8), why)) {
    std::fprintf(stderr, "mirelo-server did not start: %s\n", qPrintable(why));
    return 1;
  }
  std::printf("machine: %s, %d cores, %s\n", qPrintable(test::cpuModel()), QThread::idealThreadCount(),
              qPrintable(QSysInfo::prettyProductName()));
  std::printf("b died and logged in again; a sends every 100 ms from b's login (MsgTimer I = 5000 ms)\n");
  std::printf("%-18s %4s %17s %24s %18s %6s\n", "a on b offline", "run", "first arrival ms", "first direct arrival ms",
              "path ready ms", "sent");
  int failed = 0;
  for (bool forget : {false, true}) {
    std::vector<double> first, peer, ready;
    for (int i = 0; i < runs; ++i) {
      // Fresh accounts each run: nothing of an earlier run is left on the server for them.
      const std::string aUser = "user" + std::to_string(1 + 2 * (i % 4));
      const std::string bUser = "user" + std::to_string(2 + 2 * (i % 4));
      const Result r = once(server.port(), forget, aUser.c_str(), bUser.c_str());
      const char* mode = forget ? "forgetPeer" : "nothing (before)";
      if (!r.ok) {
        ++failed;
        std::printf("%-18s %4d %17s %24s %18s %6d\n", mode, i + 1,
                    r.firstMs < 0 ? "-" : qPrintable(QString::number(r.firstMs, 'f', 1)), "none", "-", r.sent);
        continue;
      }
      first.push_back(r.firstMs);
      peer.push_back(r.peerMs);
      ready.push_back(r.readyMs);
      std::printf("%-18s %4d %17.1f %24.1f %18.1f %6d\n", mode, i + 1, r.firstMs, r.peerMs, r.readyMs, r.sent);
    }
    std::printf("%-18s %4s %17.1f %24.1f %18.1f\n", forget ? "forgetPeer" : "nothing (before)", "med", median(first),
                median(peer), median(ready));
  }
  return failed == 0 ? 0 : 1;
}
