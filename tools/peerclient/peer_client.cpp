// mirelo-peerclient: one client with its peer side, without windows.
//   --host IP --port N --user NAME [--password PW] [--socks HOST:PORT]
//   [--to NAME --count N --gap-ms G --pause-after K --pause-ms P]  send N messages to NAME
//   [--expect N]                                                    receive until N arrived
//   [--msg-interval-ms I] [--timeout-ms T]
// Lines on stdout: "LOGGED_IN <id>", "PATH peer <ms>" or "PATH server" (the sender's session
// after the first message), "PAUSE" (halfway, the script may change the network now),
// "SWITCHED server <ms>" (a confirmed path given up), "GOT <text>" per new message, and at the
// end "DONE sent=.. delivered=.. undeliverable=.. received=.. duplicates=.. path=.. confirm_ms=..".
// Exit status 0 when every sent message was delivered (sender) or every expected one arrived.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <set>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/peer_sessions.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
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

  const auto finish = [&](int code) {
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
  QTimer::singleShot(num("--timeout-ms", 120000), [&] {
    say("TIMEOUT");
    finish(3);
  });
  session.ConnectAndLogin();
  return app.exec();
}
