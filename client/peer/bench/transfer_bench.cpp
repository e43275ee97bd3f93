// mirelo-transfer-bench [MB] [peer|relay] [RUNS]: one file of MB megabytes (200) from one client to
// another through the real mirelo-server on loopback, first over the peer path (hole punched on
// loopback), then over the server relay (both transfer sessions without UDP), RUNS times each
// (1), the two paths alternating. Sender and receiver are each a process of their own
// (mirelo-peerclient --send / --receive; MIRELO_PEERCLIENT_BIN picks another build of it), the
// server a third; this process only times them and runs the probe: a third and a fourth client
// chatting through the same server (one message every 50 ms, answered through the server), so
// the report shows whether a transfer slows other users. Per run: seconds from the receiver's
// acceptance to the later of the two completions (the receiver's includes moving the finished
// file into place), MB/s, blocks sent per block of the file, blocks by path, CPU time of sender
// and receiver, and the probe's round trips (p50, p99, max); then the machine and its load.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <map>

#include "client/peer/tests/real_server.h"
#include "client/peer/tests/peer_client_process.h"
#include "client/peer/tests/transfer_fixture.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

QByteArray loadAverage() {
  QFile f("/proc/loadavg");
  return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

using test::peerClientBinary;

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
    QObject::connect(c->peers.get(), &PeerSessions::delivered, &timer, [this](const TChatMessage& m) {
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
  QString text() const {
    return QStringLiteral("%1 messages, p50 %2 ms, p99 %3 ms, max %4 ms")
        .arg(rtt.size())
        .arg(pct(rtt, 0.5), 0, 'f', 1)
        .arg(pct(rtt, 0.99), 0, 'f', 1)
        .arg(pct(rtt, 1.0), 0, 'f', 1);
  }
};

using Client = test::PeerClientProcess;

struct Result {
  bool ok = false;
  double seconds = 0;
};

Result run(const char* label, quint16 port, const QString& src, const QString& dir, qint64 bytes,
           const QByteArray& digestHex, bool relay, test::PeerClient& c, test::PeerClient& d) {
  Result res;
  QStringList common{"--host", "127.0.0.1", "--port", QString::number(port), "--timeout-ms", "1800000"};
  if (relay) common << "--no-udp" << "1";
  // MIRELO_CLIENT_ARGS: more options for both clients (e.g. "--server-in-flight 100000").
  common << qEnvironmentVariable("MIRELO_CLIENT_ARGS").split(' ', Qt::SkipEmptyParts);
  Client receiver(common + QStringList{"--user", "user2", "--receive", dir});
  if (!test::waitFor([&] { return !receiver.line("LOGGED_IN").isEmpty(); }, 15000)) {
    std::printf("%-6s receiver did not log in\n", label);
    return res;
  }
  ChatProbe probe;
  probe.start(c, d);
  Client sender(common + QStringList{"--user", "user1", "--to", "user2", "--send", src});
  test::waitFor([&] { return receiver.ended() && sender.ended(); }, 1800000);
  probe.stop();
  const QString r = receiver.line("COMPLETED"), s = sender.line("COMPLETED");
  if (r.isEmpty() || s.isEmpty()) {
    std::printf("%-6s FAILED\n  receiver: %s\n  sender: %s\n", label, qPrintable(receiver.lines.join("\n  ")),
                qPrintable(sender.lines.join("\n  ")));
    return res;
  }
  const double begin = Client::field(receiver.line("STARTED"), "at").toDouble();
  const double end = std::max(Client::field(r, "at").toDouble(), Client::field(s, "at").toDouble());
  res.seconds = (end - begin) / 1e9;
  const bool same = Client::field(r, "md5").toLatin1() == digestHex;
  const double blocks = static_cast<double>(blockCount(bytes));
  std::printf("%-6s %8.2f s %8.2f MB/s  sent/needed %.3f  by peer %s  by server %s  cpu ms sender %s receiver %s  %s\n",
              label, res.seconds, bytes / 1e6 / res.seconds, Client::field(s, "sent").toDouble() / blocks,
              qPrintable(Client::field(r, "by_peer")), qPrintable(Client::field(r, "by_server")),
              qPrintable(Client::field(s, "cpu_ms")), qPrintable(Client::field(r, "cpu_ms")),
              same ? "file identical" : "FILE DIFFERS");
  std::printf("       other users' chat round trip during it: %s; load %s\n", qPrintable(probe.text()),
              loadAverage().constData());
  QDir(dir).removeRecursively();
  res.ok = same;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const qint64 mb = argc > 1 ? QString(argv[1]).toLongLong() : 200;
  const QString only = argc > 2 ? QString(argv[2]) : QString();  // "peer", "relay" or "" for both
  const int runs = argc > 3 ? std::max(1, QString(argv[3]).toInt()) : 1;
  if (!QFile::exists(peerClientBinary())) {
    std::fprintf(stderr, "%s does not exist (build mirelo-peerclient)\n", qPrintable(peerClientBinary()));
    return 1;
  }
  test::RealServer server;
  QString why;
  if (!server.launch(client::testing::ServerOptions::withUsers(8), why)) {
    std::fprintf(stderr, "server: %s\n", qPrintable(why));
    return 1;
  }
  test::PeerClient c("127.0.0.1", server.port(), "user3"), d("127.0.0.1", server.port(), "user4");
  if (!c.login() || !d.login()) {
    std::fprintf(stderr, "probe login failed\n");
    return 1;
  }
  QTemporaryDir work;
  const QString src = work.filePath("big.bin");
  const qint64 bytes = mb * 1024 * 1024;
  const QByteArray digest = test::writeRandomFile(src, bytes).toHex();
  std::printf("mirelo-transfer-bench: %lld MB (%lld bytes) on loopback; sender, receiver and server in processes of their own (%s)\n",
              mb, bytes, qPrintable(peerClientBinary()));
  {
    ChatProbe probe;
    probe.start(c, d);
    test::waitFor([] { return false; }, 3000);
    probe.stop();
    std::printf("idle   other users' chat round trip without a transfer: %s\n", qPrintable(probe.text()));
  }
  bool ok = true;
  std::map<QString, std::vector<double>> times;
  for (int i = 0; i < runs; ++i)
    for (const bool relay : {false, true}) {
      const char* label = relay ? "relay" : "peer";
      if (!only.isEmpty() && only != label) continue;
      const Result r = run(label, server.port(), src, work.filePath(QStringLiteral("in-%1").arg(i)), bytes, digest, relay, c, d);
      ok &= r.ok;
      if (r.ok) times[label].push_back(r.seconds);
    }
  if (runs > 1)
    for (const auto& [label, t] : times)
      std::printf("median %-6s %8.2f s over %zu runs\n", qPrintable(label), pct(t, 0.5), t.size());
  std::printf("machine: %s, %d cores, %s, load %s\n", qPrintable(test::cpuModel()), QThread::idealThreadCount(),
              qPrintable(QSysInfo::prettyProductName()), loadAverage().constData());
  return ok ? 0 : 1;
}
