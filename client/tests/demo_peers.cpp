// mirelo-demo-peers: a few colleagues for a demonstration of the real client against the real
// server. Logs the given accounts in with the given presence texts and keeps them online until it
// is stopped; can also prepare a client settings file that logs in by itself, and take a picture
// of the screen (for the documentation, under Xvfb).
//   mirelo-demo-peers --port P [--password PW] [--say USER=TEXT] user2=忙碌 user3=离开 ...
//     (--say: the first account, once logged in, sends TEXT to USER through the server)
//   mirelo-demo-peers --write-settings FILE --port P --user user1 [--password PW]
//   mirelo-demo-peers --grab FILE.png [--crop X,Y,W,H]
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "protocol/codes.h"
#include "protocol/datetime.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  auto take = [&](const QString& name) {
    const int i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size()) return QString();
    const QString v = args[i + 1];
    args.remove(i, 2);
    return v;
  };
  const QString grab = take("--grab");
  const QString crop = take("--crop");
  const QString settingsFile = take("--write-settings");
  const QString user = take("--user");
  const QString port = take("--port");
  const QString say = take("--say");
  QString password = take("--password");
  if (password.isEmpty()) password = "pass";

  if (!grab.isEmpty()) {
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QStringList c = crop.split(',');
    if (c.size() == 4) shot = shot.copy(c[0].toInt(), c[1].toInt(), c[2].toInt(), c[3].toInt());
    return shot.save(grab) ? 0 : 1;
  }
  if (!settingsFile.isEmpty()) {
    QSettings s(settingsFile, QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", port);
    s.setValue("Login/UserName", user);
    s.setValue("Login/SavePass", "1");
    s.setValue("Login/Hint", "1");
    s.setValue("Login/Password", QString::fromStdString(DesEncryptHex(password.toStdString(), ChatKey)));
    return 0;
  }

  struct Peer {
    TClientSettings settings;
    Directory directory;
    std::unique_ptr<ClientSession> session;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (const QString& a : args) {
    const QStringList kv = a.split('=');
    if (kv.size() != 2) continue;
    auto p = std::make_unique<Peer>();
    p->settings.HostName = p->settings.HostAddress = "127.0.0.1";
    p->settings.ServerPort = port.toInt();
    p->settings.UserName = kv[0];
    p->settings.Password = password;
    p->settings.LoginState = kv[1];
    p->settings.DontAutoConnect = true;
    p->session = std::make_unique<ClientSession>(p->settings);
    p->directory.attach(*p->session);
    QObject::connect(p->session.get(), &ClientSession::loginCompleted, [name = kv[0]] {
      std::printf("%s online\n", qPrintable(name));
      std::fflush(stdout);
    });
    if (peers.empty() && say.contains('=')) {
      Peer* self = p.get();
      QObject::connect(p->session.get(), &ClientSession::loginCompleted, [self, say] {
        const QString to = say.section('=', 0, 0), text = say.section('=', 1);
        const TEmployeeInfo* me = self->directory.MyAccount();
        for (const TEmployeeInfo& e : self->directory.accounts()) {
          if (!me || QString::fromStdString(e.UserCode) != to) continue;
          TChatMessage m;
          m.SenderID = me->UserID;
          m.ReceiverID = e.UserID;
          m.SendTime = nowDateTime();
          m.Stamp = 4242;
          m.FontName = "宋体";
          m.FontSize = 10;
          m.FontColor = 0x00800000;
          m.Text = DesEncryptString(utf8ToGbk(text.toStdString()), ChatKey);
          m.TextLength = static_cast<std::int32_t>(m.Text.size());
          m.RoomCount = 2;
          m.Room[0] = me->UserID;
          m.Room[1] = e.UserID;
          std::printf("said to %s: %s\n", qPrintable(to), self->session->send(cmdChatMessage, m) ? "sent" : "failed");
          std::fflush(stdout);
        }
      });
    }
    p->session->ConnectAndLogin();
    peers.push_back(std::move(p));
  }
  return app.exec();
}
