// mirelo-peer-bench [messages [window]]: two clients logged in to the real mirelo-server on loopback send
// each other nothing but chat: first over a confirmed peer path, then over the server path (the
// sender's UDP socket closed). At most `window` (200) messages wait for their acknowledgement at a time.
// Prints, per path: messages sent, delivered, shown, lost, duplicated, resends, throughput, and
// the latencies send→shown (one way) and send→acknowledged (round trip).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// Nearest rank on a sorted copy, so the caller's order is kept. With 200 values, p = .95 gives
// 0.95 * 199 + 0.5 = 189.55, index 189; p = 1 gives the maximum. An empty list gives 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Measures one path from a to b and prints its figures. True when each message sent was shown and
// none was shown twice.
bool run(const char* label, test::PeerClient& a, test::PeerClient& b, int total, int window, bool peerPath) {
  const std::int32_t bId = b.myId();
  TMySocket* s = a.peers->chatSession(bId);
  // The wait for the path comes before the clock starts, so setting it up is not part of the
  // latencies.
  if (peerPath) {
    if (!QTest::qWaitFor([&] { return !s->Connecting; }, 8000)) {
      std::printf("%s: no peer path confirmed\n", label);
      return false;
    }
  } else {
    s->Socket().setActive(false);
    s->forceServerPath();
  }
  // The send loop counts acknowledgements by the size of a.delivered, so entries from before this
  // run would open the window too far and end the loop early.
  a.delivered.clear();
  b.received.clear();
  std::map<std::string, qint64> sentAt;
  std::vector<double> oneWay, roundTrip;
  std::set<std::string> shown;
  int duplicates = 0;
  QElapsedTimer clock;
  clock.start();
  // Both clients live in this process and one clock stamps both ends, so the one-way time needs no
  // clock synchronisation. The text carries the message number, so a second insert of the same
  // text means a duplicate.
  auto c1 = QObject::connect(b.peers.get(), &PeerSessions::chatReceived, [&](const TChatMessage& m) {
    if (!shown.insert(m.Text).second) ++duplicates;
    auto it = sentAt.find(m.Text);
    if (it != sentAt.end()) oneWay.push_back((clock.nsecsElapsed() - it->second) / 1e6);
  });
  auto c2 = QObject::connect(a.peers.get(), &PeerSessions::delivered, [&](const TChatMessage& m) {
    auto it = sentAt.find(m.Text);
    if (it != sentAt.end()) roundTrip.push_back((clock.nsecsElapsed() - it->second) / 1e6);
  });
  // The session's counters keep running, so only the differences from these values belong to this
  // run.
  const auto peerBefore = s->peerPackets, serverBefore = s->serverPackets;
  int sent = 0;
  // Refills the window, then lets Qt handle events, which is when acknowledgements can come in.
  // With a window of 200, sending pauses at 200 open messages; after 3 acknowledgements 3 more go
  // out. After 180 s the loop gives up and the figures cover what was sent so far.
  while (static_cast<int>(a.delivered.size()) < total && clock.elapsed() < 180000) {
    while (sent < total && sent - static_cast<int>(a.delivered.size()) < window) {
      auto m = test::chat(bId, std::string(label) + " " + std::to_string(sent));
      m.Text += std::string(120, 'x');  // a typical enciphered piece
      m.TextLength = kAutoLength;
      // The padded text is the key the handlers look up, so it must be final here. The time is
      // stored before the send, so an early signal would already find its entry.
      sentAt[m.Text] = clock.nsecsElapsed();
      a.peers->sendChat(m);
      ++sent;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // The time is taken before the extra 300 ms, which only let late arrivals and duplicates be
  // counted.
  const double secs = clock.nsecsElapsed() / 1e9;
  QTest::qWait(300);
  // The handlers hold references to locals of this function while the clients live on, so they
  // must be disconnected before it returns.
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  // Packets beyond one per message are reported as resends: 10012 packets for 10000 messages give
  // 12.
  const auto packets = (s->peerPackets - peerBefore) + (s->serverPackets - serverBefore);
  std::printf("%-7s sent %d, acknowledged %zu, shown %zu, lost %d, duplicated %d, resends %lld, "
              "by UDP %llu, by server %llu\n",
              label, sent, a.delivered.size(), shown.size(), sent - static_cast<int>(shown.size()), duplicates,
              static_cast<long long>(packets) - sent, static_cast<unsigned long long>(s->peerPackets - peerBefore),
              static_cast<unsigned long long>(s->serverPackets - serverBefore));
  std::printf("        %.2f s, %.0f messages/s; one way ms p50 %.3f p95 %.3f p99 %.3f max %.3f; "
              "acknowledged ms p50 %.3f p95 %.3f p99 %.3f max %.3f\n",
              secs, sent / secs, pct(oneWay, .5), pct(oneWay, .95), pct(oneWay, .99), pct(oneWay, 1),
              pct(roundTrip, .5), pct(roundTrip, .95), pct(roundTrip, .99), pct(roundTrip, 1));
  std::printf("        datagrams refused by the receiver: %llu\n", static_cast<unsigned long long>(b.peers->droppedDatagrams()));
  return static_cast<int>(shown.size()) == sent && duplicates == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Text that is not a number becomes 0 in atoi and is raised to 1.
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  std::printf("machine: %s, %d threads, %s; %d messages, at most %d unacknowledged\n", test::cpuModel().toUtf8().constData(),
              QThread::idealThreadCount(), QSysInfo::prettyProductName().toUtf8().constData(), total, window);
  test::RealServer server;
  QString why;
  if (!server.launch(client::testing::ServerOptions::withUsers(4), why)) {
    std::printf("no server: %s\n", why.toUtf8().constData());
    return 1;
  }
  bool ok = true;
  {
    // Each path gets its own pair of users in its own scope, so the first two clients are gone
    // before the next two log in.
    test::PeerClient a("127.0.0.1", server.port(), "user1"), b("127.0.0.1", server.port(), "user2");
    if (!a.login() || !b.login()) return 1;
    // &= still calls run after an earlier failure, so both paths are measured and either one can
    // make the exit code 1.
    ok &= run("peer", a, b, total, window, true);
  }
  {
    test::PeerClient a("127.0.0.1", server.port(), "user3"), b("127.0.0.1", server.port(), "user4");
    if (!a.login() || !b.login()) return 1;
    ok &= run("server", a, b, total, window, false);
  }
  return ok ? 0 : 1;
}
