// mirelo-peerclient: one client with its peer side, without windows.
//   --host IP --port N --user NAME [--password PW] [--socks HOST:PORT]
//   [--to NAME --count N --gap-ms G --pause-after K --pause-ms P]  send N messages to NAME
//   [--expect N]                                                    receive until N arrived
//   [--msg-interval-ms I] [--timeout-ms T]
// Lines on stdout: "LOGGED_IN <id>", "LOGGED_OUT after <ms>", "PATH peer <ms>" or "PATH server"
// (the sender's session after the first message), "PAUSE" (halfway, the script may change the network now),
// "SWITCHED server <ms>" (a confirmed path given up), "GOT <text>" per new message, and at the
// end "DONE sent=.. delivered=.. undeliverable=.. received=.. duplicates=.. path=.. confirm_ms=..".
// Exit status 0 when every sent message was delivered (sender) or every expected one arrived.
//
// File transfer (one file per run):
//   --to NAME --send FILE      offer FILE to NAME once logged in
//   --receive DIR              accept the first offer into DIR (under its offered name)
//   [--no-udp 1]               close the transfer session's UDP socket: blocks go by the server
//   [--watchdog-ms W]          the transfer watchdog's interval (5000)
//   [--server-in-flight N]     blocks unacknowledged by the server path, at most (2048)
//   [--pause-at-blocks K]      receiver: print "PAUSE" once K blocks came straight from the peer
// Lines: "OFFERED <id>" / "OFFER <name> <size>", "STARTED at=<ns>", "PROGRESS done=.. size=..
// path=peer|server" (each progress refresh), then "COMPLETED at=<ns> cpu_ms=.. ..." or "ENDED <how>
// silent_ms=<ms since the last progress> text=<the line the conversation shows>". Times "at=" are
// the steady clock in nanoseconds (the same clock in every process of the machine). Exit status
// 0 when the transfer completed (the receiver also checks the saved size).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <set>
#include <sys/resource.h>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/file_transfers.h"
#include "client/peer/peer_sessions.h"
#include "client/peer/ui/transfer_html.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

const char* endName(TransferEnd how) {
  switch (how) {
    case TransferEnd::Declined: return "declined";
    case TransferEnd::Cancelled: return "cancelled";
    case TransferEnd::Interrupted: return "interrupted";
    case TransferEnd::Failed: return "failed";
    case TransferEnd::Refused: return "refused";
  }
  return "?";
}

QByteArray md5Hex(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "-";
  QCryptographicHash h(QCryptographicHash::Md5);
  h.addData(&f);
  return h.result().toHex();
}

// CPU time of this process so far (user and system), milliseconds.
long long cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QMap<QString, QString> opt;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
  const auto num = [&](const char* k, int d) { return opt.contains(k) ? opt[k].toInt() : d; };

  TClientSettings s;
  s.HostName = s.HostAddress = opt.value("--host", "127.0.0.1");
  s.ServerPort = num("--port", kDefaultServerPort);
  s.UserName = opt.value("--user");
  s.Password = opt.value("--password", "pass");
  s.DontAutoConnect = true;
  if (opt.contains("--socks")) {
    const QStringList hp = opt["--socks"].split(':');
    s.ProxyCategory = static_cast<int>(ProxyKind::Socks5);
    s.ProxyAddress = hp.value(0);
    s.ProxyPort = hp.value(1).toInt();
  }
  ClientSession session(s);
  Directory directory;
  directory.attach(session);
  PeerSessions peers(session, directory);
  PeerSessions::Timings t;
  t.msgIntervalMs = num("--msg-interval-ms", 5000);
  peers.setTimings(t);

  const QString to = opt.value("--to");
  const int count = num("--count", 0), gap = num("--gap-ms", 20), pauseAfter = num("--pause-after", -1),
            pauseMs = num("--pause-ms", 0), expect = num("--expect", 0);
  int sent = 0, delivered = 0, undeliverable = 0, duplicates = 0;
  std::set<std::string> got;
  QElapsedTimer clock;
  clock.start();
  TMySocket* chat = nullptr;
  qint64 switchStart = -1;
  bool wasPeer = false;
  int rc = 1;

  bool finished = false;
  const auto finish = [&](int code) {
    if (finished) return;
    finished = true;
    TMySocket* any = chat ? chat : (peers.sessions().empty() ? nullptr : peers.sessions().front());
    say(QStringLiteral("DONE sent=%1 delivered=%2 undeliverable=%3 received=%4 duplicates=%5 path=%6 confirm_ms=%7 dropped=%8")
            .arg(sent).arg(delivered).arg(undeliverable).arg(got.size()).arg(duplicates)
            .arg(any && !any->Connecting ? "peer" : "server")
            .arg(any ? any->confirmedAfterMs : -1)
            .arg(peers.droppedDatagrams()));
    rc = code;
    QTimer::singleShot(300, &app, [&] { app.exit(rc); });
  };

  QObject::connect(&peers, &PeerSessions::chatReceived, [&](const TChatMessage& m) {
    if (!got.insert(m.Text).second) ++duplicates;  // texts are unique per run
    say("GOT " + QString::fromStdString(m.Text));
    if (expect > 0 && static_cast<int>(got.size()) >= expect) finish(0);
  });
  QObject::connect(&peers, &PeerSessions::delivered, [&](const TChatMessage&) {
    ++delivered;
    if (count > 0 && delivered + undeliverable == count) finish(undeliverable == 0 ? 0 : 1);
  });
  QObject::connect(&peers, &PeerSessions::undeliverable, [&](const TChatMessage&, const QString&) {
    ++undeliverable;
    if (count > 0 && delivered + undeliverable == count) finish(1);
  });
  // Watches the sender's session: a confirmed path given up is reported with its time.
  QTimer watch;
  watch.setInterval(50);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!chat) return;
    if (!chat->Connecting) wasPeer = true;
    if (wasPeer && chat->Connecting && switchStart >= 0) {
      say(QStringLiteral("SWITCHED server %1").arg(clock.elapsed() - switchStart));
      switchStart = -1;
      wasPeer = false;
    }
  });

  std::function<void()> sendNext = [&] {
    if (sent >= count) return;
    auto m = TChatMessage{};
    m.ReceiverID = chat->PeerID;
    m.Text = QStringLiteral("%1 #%2").arg(s.UserName).arg(sent).toStdString();
    m.RoomCount = 1;
    m.Room[0] = chat->PeerID;
    peers.sendChat(m);
    ++sent;
    if (sent == pauseAfter) {
      say("PAUSE");
      QTimer::singleShot(pauseMs, [&] {
        switchStart = clock.elapsed();
        sendNext();
      });
      return;
    }
    QTimer::singleShot(gap, sendNext);
  };

  QObject::connect(&session, &ClientSession::loginCompleted, [&] {
    say(QStringLiteral("LOGGED_IN %1").arg(directory.MyAccount() ? directory.MyAccount()->UserID : 0));
    if (to.isEmpty() || count <= 0) return;
    std::int32_t peerId = 0;
    for (const auto& a : directory.accounts())
      if (QString::fromStdString(a.UserCode) == to) peerId = a.UserID;
    chat = peerId ? peers.chatSession(peerId) : nullptr;
    if (!chat) {
      say("NO_SUCH_USER " + to);
      finish(2);
      return;
    }
    watch.start();
    // Give the exchange its time (3 s for the own address, then the copies); report the path.
    const qint64 started = clock.elapsed();
    auto* poll = new QTimer(&app);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [&, poll, started] {
      const bool done = !chat->Connecting || clock.elapsed() - started > num("--punch-ms", 5000);
      if (!done) return;
      poll->stop();
      if (!chat->Connecting) say(QStringLiteral("PATH peer %1").arg(chat->confirmedAfterMs));
      else say("PATH server");
      sendNext();
    });
    poll->start();
  });
  // A session the server closed (or a cut network) shows in the log before what it causes.
  QObject::connect(&session, &ClientSession::loggedOut, [&] { say(QStringLiteral("LOGGED_OUT after %1 ms").arg(clock.elapsed())); });

  // ---- file transfer ----
  const QString sendPath = opt.value("--send"), receiveDir = opt.value("--receive");
  const bool noUdp = num("--no-udp", 0) != 0;
  const int pauseAtBlocks = num("--pause-at-blocks", -1);
  std::unique_ptr<FileTransfers> transfers;
  QString receiving;  // the receiver's destination
  qint64 lastProgress = 0;
  bool paused = false;
  const auto transferPath = [&](const TransferView& v) {
    TTransmitFile* t = transfers->find(v.id);
    return t && t->Session && !t->Session->Connecting && !t->ServerPath->load() ? "peer" : "server";
  };
  if (!sendPath.isEmpty() || !receiveDir.isEmpty()) {
    FileTransfers::Options o;
    const QString base = QDir(receiveDir.isEmpty() ? QDir::tempPath() : receiveDir).absolutePath() + "/";
    o.appDir = base;
    o.cacheDir = base + ".cache-" + s.UserName + "/";
    o.watchdogMs = num("--watchdog-ms", o.watchdogMs);
    o.serverInFlightBlocks = num("--server-in-flight", o.serverInFlightBlocks);
    transfers = std::make_unique<FileTransfers>(session, directory, peers, o);
    QObject::connect(transfers.get(), &FileTransfers::offerArrived, [&](const TransferView& v) {
      say(QStringLiteral("OFFER %1 %2").arg(v.fileName).arg(v.size));
      if (receiveDir.isEmpty() || !receiving.isEmpty()) return;
      if (noUdp)
        if (TTransmitFile* t = transfers->find(v.id)) t->Session->Socket().setActive(false);
      receiving = base + v.fileName;
      QString why;
      if (!transfers->AcceptFile(v.id, receiving, false, &why)) {
        say("ACCEPT_FAILED " + why);
        finish(4);
      }
    });
    QObject::connect(transfers.get(), &FileTransfers::started, [&](const TransferView&) {
      lastProgress = clock.elapsed();
      say(QStringLiteral("STARTED at=%1").arg(perfCounter()));
    });
    QObject::connect(transfers.get(), &FileTransfers::progress, [&](const TransferView& v) {
      lastProgress = clock.elapsed();
      say(QStringLiteral("PROGRESS done=%1 size=%2 path=%3").arg(v.done).arg(v.size).arg(transferPath(v)));
      if (pauseAtBlocks >= 0 && !paused && transfers->blocksViaPeer >= static_cast<std::uint64_t>(pauseAtBlocks)) {
        paused = true;
        say("PAUSE");
      }
    });
    QObject::connect(transfers.get(), &FileTransfers::completed, [&](const TransferView& v) {
      const std::int64_t at = perfCounter();
      if (v.direction == 0) {
        say(QStringLiteral("COMPLETED at=%1 sent=%2 blocks=%3 cpu_ms=%4").arg(at).arg(transfers->blocksSent.load())
                .arg(blockCount(v.size)).arg(cpuMs()));
        finish(0);
        return;
      }
      const qint64 size = QFileInfo(receiving).size();
      const long long cpu = cpuMs();
      say(QStringLiteral("COMPLETED at=%1 size=%2 by_peer=%3 by_server=%4 bad=%5 cpu_ms=%6 md5=%7")
              .arg(at).arg(size).arg(transfers->blocksViaPeer).arg(transfers->blocksViaServer)
              .arg(transfers->badBlocks).arg(cpu).arg(QString::fromLatin1(md5Hex(receiving))));
      finish(size == v.size ? 0 : 5);
    });
    QObject::connect(transfers.get(), &FileTransfers::ended, [&](const TransferView& v, TransferEnd how, std::int32_t by) {
      static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
      QString text = transfer_html::ended(v, how, by, peers.ownId(), base);
      text.remove(tags);
      say(QStringLiteral("ENDED %1 silent_ms=%2 by_peer=%3 by_server=%4 text=%5")
              .arg(endName(how)).arg(clock.elapsed() - lastProgress).arg(transfers->blocksViaPeer)
              .arg(transfers->blocksViaServer).arg(text.trimmed()));
      finish(6);
    });
    if (!sendPath.isEmpty())
      QObject::connect(&session, &ClientSession::loginCompleted, [&] {
        std::int32_t peerId = 0;
        for (const auto& a : directory.accounts())
          if (QString::fromStdString(a.UserCode) == to) peerId = a.UserID;
        QString id, why;
        const TRecipientSet room{peerId, peers.ownId()};
        const auto r = peerId ? transfers->OfferFile(sendPath, peerId, room, false, &id, &why)
                              : FileTransfers::OfferResult::UnknownContact;
        if (r != FileTransfers::OfferResult::Ok) {
          say(QStringLiteral("OFFER_FAILED %1 %2").arg(static_cast<int>(r)).arg(why));
          finish(2);
          return;
        }
        if (noUdp)
          if (TTransmitFile* t = transfers->find(id)) t->Session->Socket().setActive(false);
        say("OFFERED " + id);
      });
  }

  QTimer::singleShot(num("--timeout-ms", 120000), [&] {
    say("TIMEOUT");
    finish(3);
  });
  session.ConnectAndLogin();
  return app.exec();
}
