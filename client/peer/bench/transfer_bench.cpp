// mirelo-transfer-bench [MB]: one file of MB megabytes (200) from one client to another, both
// logged in to the real mirelo-server on loopback: first over the peer path (hole punched on
// loopback), then over the server relay (both transfer sessions without UDP). During the relay
// run a third and a fourth client chat through the same server (one message every 50 ms, answered
// through the server) and send heartbeats, so the report shows whether a transfer slows other
// users. Prints per path: seconds, MB/s, blocks sent per block of the file, blocks by path, and
// the chat round trips (p50, p99, max) of the other users; then the machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "client/peer/tests/transfer_fixture.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

QString cpuModel() {
  QFile f("/proc/cpuinfo");
  if (!f.open(QIODevice::ReadOnly)) return "?";
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("model name")) return QString::fromUtf8(line.mid(line.indexOf(':') + 2));
  return "?";
}

struct ChatProbe {
  test::PeerClient* c = nullptr;
  test::PeerClient* d = nullptr;
  QTimer timer;
  std::map<std::int32_t, qint64> sentAt;
  std::vector<double> rtt;
  QElapsedTimer clock;
  void start(test::PeerClient& from, test::PeerClient& to) {
    c = &from;
    d = &to;
    clock.start();
    // The chat session of the probe goes through the server, like the relayed transfer.
    if (TMySocket* s = c->peers->chatSession(d->myId())) s->Socket().setActive(false);
    QObject::connect(c->peers.get(), &PeerSessions::delivered, [this](const TChatMessage& m) {
      auto it = sentAt.find(m.Stamp);
      if (it != sentAt.end()) rtt.push_back((clock.nsecsElapsed() - it->second) / 1e6);
    });
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto m = test::chat(d->myId(), "probe");
      if (c->peers->sendChat(m)) sentAt[m.Stamp] = clock.nsecsElapsed();
    });
    timer.start(50);
  }
  void stop() { timer.stop(); }
};

bool run(const char* label, test::TransferClient& a, test::TransferClient& b, const QString& src, qint64 bytes,
         const QByteArray& digest, bool relay, ChatProbe* probe) {
  b.saveTo = b.appDir() + QStringLiteral("got-%1.bin").arg(relay);
  const auto peer0 = b.transfers->blocksViaPeer, server0 = b.transfers->blocksViaServer;
  const auto sent0 = a.transfers->blocksSent.load();
  const std::size_t before = b.offers.size();
  a.flow->offerFile(*a.host, b.id(), src);
  if (relay) a.dropUdp();
  if (!test::waitFor([&] { return b.offers.size() > before; }, 10000)) return false;
  if (relay) b.dropUdp();
  const QString id = b.offers.back().id;
  QElapsedTimer t;
  t.start();
  b.flow->handleLink(*b.host, "TFAccept_" + id);
  const auto done = [&](const test::TransferClient& x) {
    return std::any_of(x.completed.begin(), x.completed.end(), [&](const auto& v) { return v.id == id; });
  };
  const bool ok = test::waitFor([&] { return done(a) && done(b); }, 1800000);
  const double s = t.nsecsElapsed() / 1e9;
  if (probe) probe->stop();
  const bool same = ok && test::md5OfFile(b.saveTo) == digest;
  const double blocks = static_cast<double>(blockCount(bytes));
  std::printf("%-6s %8.2f s %8.2f MB/s  sent/needed %.3f  by peer %llu  by server %llu  %s\n", label, s,
              bytes / 1e6 / s, (a.transfers->blocksSent.load() - sent0) / blocks,
              static_cast<unsigned long long>(b.transfers->blocksViaPeer - peer0),
              static_cast<unsigned long long>(b.transfers->blocksViaServer - server0),
              same ? "file identical" : "FILE DIFFERS OR INCOMPLETE");
  if (probe)
    std::printf("       other users' chat round trip during it: %zu messages, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                probe->rtt.size(), pct(probe->rtt, 0.5), pct(probe->rtt, 0.99), pct(probe->rtt, 1.0));
  QFile::remove(b.saveTo);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const qint64 mb = argc > 1 ? QString(argv[1]).toLongLong() : 200;
  const QString only = argc > 2 ? QString(argv[2]) : QString();  // "peer" or "relay"
  test::RealServer server;
  QString why;
  if (!server.launch(client::testing::ServerOptions::withUsers(8), why)) {
    std::fprintf(stderr, "server: %s\n", qPrintable(why));
    return 1;
  }
  test::TransferClient a(server.port(), "user1"), b(server.port(), "user2");
  if (!a.start("user2") || !b.start("user1")) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  test::PeerClient c("127.0.0.1", server.port(), "user3"), d("127.0.0.1", server.port(), "user4");
  if (!c.login() || !d.login()) return 1;
  const QString src = a.appDir() + "big.bin";
  const qint64 bytes = mb * 1024 * 1024;
  const QByteArray digest = test::writeRandomFile(src, bytes);
  std::printf("mirelo-transfer-bench: %lld MB (%lld bytes) on loopback, both clients in this process\n", mb, bytes);
  bool ok = true;
  {
    ChatProbe probe;
    probe.start(c, d);
    test::waitFor([] { return false; }, 3000);
    probe.stop();
    std::printf("idle   other users' chat round trip without a transfer: %zu messages, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                probe.rtt.size(), pct(probe.rtt, 0.5), pct(probe.rtt, 0.99), pct(probe.rtt, 1.0));
  }
  if (only.isEmpty() || only == "peer") {
    ChatProbe probe;
    probe.start(c, d);
    ok &= run("peer", a, b, src, bytes, digest, false, &probe);
  }
  if (only.isEmpty() || only == "relay") {
    ChatProbe probe;
    probe.start(c, d);
    ok &= run("relay", a, b, src, bytes, digest, true, &probe);
  }
  std::printf("machine: %s, %d cores, %s, load %s\n", qPrintable(cpuModel()), QThread::idealThreadCount(),
              qPrintable(QSysInfo::prettyProductName()), [] {
                QFile f("/proc/loadavg");
                static QByteArray l;
                if (f.open(QIODevice::ReadOnly)) l = f.readAll().trimmed();
                return l.constData();
              }());
  return ok ? 0 : 1;
}
