// The real mirelo-server with its FTP service for the office tests: a temporary home with its
// Server.ini (GBK), a seeded SQLite organisation (user1 level 3 with every right, the others
// level 1 without; departments 1, 2 and 3 below it, user k in department (k-1)%3+1), started as
// a child process. Clients are the real session, directory and office services.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <memory>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/office/office_services.h"
#include "client/testing/real_server.h"
#include "client/testing/server_suite.h"
#include "protocol/text.h"

namespace mirelo::client::test {

using client::testing::freePort;

// FTP and TLS on, no pacing, the FTP service's login hint/pekrad.
inline client::testing::ServerOptions officeServerOptions() {
  client::testing::ServerOptions o;
  o.departments = 3;
  o.users = 6;
  o.tls = true;
  o.ftp = true;
  o.quiet = true;
  o.serverInfo = QStringLiteral("Pacing=0\r\n");
  o.userInfo = QStringLiteral("Username=hint\r\nPassword=pekrad\r\n");
  return o;
}

using OfficeServer = client::testing::RealServer;

// Runs the event loop until a timer of `ms` started now has fired: every timer of this thread that
// was due before it (the services' short delays before opening a file or starting an update) has
// fired by then, however loaded the machine is.
inline bool timersDueWithin(int ms) {
  bool fired = false;
  QTimer::singleShot(ms, Qt::PreciseTimer, [&] { fired = true; });
  return QTest::qWaitFor([&] { return fired; }, ms + 30000);
}

struct OfficeClient {
  QTemporaryDir appDir;
  TClientSettings s;
  Folders folders;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  std::unique_ptr<OfficeServices> office;
  QStringList balloons, refusals, messages, opened;

  // `tlsPort`: an encrypted connection to that port, its certificate trusted on first use.
  OfficeClient(quint16 port, const QString& user, quint16 tlsPort = 0) {
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = port;
    s.Encrypted = tlsPort != 0;
    s.TlsPort = tlsPort;
    s.UserName = user;
    s.Password = "pass";
    s.DontAutoConnect = true;
    folders = Folders::under(appDir.path() + "/");
    QDir().mkpath(folders.AppDir);
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    session->setTimings({50000, 10000, 3000, 3});
    session->setTrustQuestion([](const QString&, const QString&) { return true; });
    office = std::make_unique<OfficeServices>(*session, directory, folders);
    FtpClient::Timings ft;
    ft.retryMs = 50;
    office->ftp().setTimings(ft);
    OfficeServices::Timings ot;
    ot.fileOpenMs = 10;
    ot.updateStartMs = 10;
    ot.portalMs = 10;
    ot.confirmMs = 3000;
    office->setTimings(ot);
    office->openFile = [this](const QString& p) {
      opened << p;
      return true;
    };
    QObject::connect(office.get(), &OfficeServices::balloon,
                     [this](const QString& t, const QString& x, int, bool) { balloons << t + "/" + x; });
    QObject::connect(office.get(), &OfficeServices::refused, [this](const QString& t) { refusals << t; });
    QObject::connect(office.get(), &OfficeServices::message,
                     [this](const QString& c, const QString& t, bool) { messages << c + "/" + t; });
  }
  bool login() {
    session->ConnectAndLogin();
    return QTest::qWaitFor([&] { return session->loggedIn(); }, 15000);
  }
  bool ftpReady() { return QTest::qWaitFor([&] { return office->ftp().connected(); }, 10000); }
  // Waits for the end of the running transfer; true when it succeeded. A transfer that never ends
  // is a failure of the test in itself, so that EXPECT_FALSE(waitTransfer()) cannot pass on a hang.
  bool waitTransfer(int ms = 60000) {
    bool ended = false, ok = false;
    auto c = QObject::connect(&office->ftp(), &FtpClient::transferEnded,
                              [&](FtpClient::Direction, bool good, const QString&, const QString&, qint64) {
                                ended = true;
                                ok = good;
                              });
    const bool finished = QTest::qWaitFor([&] { return ended; }, ms);
    QObject::disconnect(c);
    if (!finished) ADD_FAILURE() << "the transfer did not end within " << ms << " ms";
    return finished && ok;
  }
  const TEmployeeInfo& me() const { return *directory.MyAccount(); }
};

class OfficeAgainstServer : public client::testing::RealServerSuite<OfficeAgainstServer> {
 public:
  static client::testing::ServerOptions serverOptions() { return officeServerOptions(); }

 protected:
  std::unique_ptr<OfficeClient> client(int k) {
    auto c = std::make_unique<OfficeClient>(server_->port(), QString("user%1").arg(k));
    EXPECT_TRUE(c->login()) << "user" << k;
    return c;
  }
};

inline QByteArray randomBytes(qsizetype n, quint32 seed) {
  QByteArray b(n, Qt::Uninitialized);
  quint32 x = seed;
  for (qsizetype i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<char>(x >> 24);
  }
  return b;
}

inline bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace mirelo::client::test
