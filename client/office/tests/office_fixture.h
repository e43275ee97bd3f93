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
#include <QTest>
#include <memory>
#include <csignal>
#include <sys/prctl.h>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/office/office_services.h"
#include "protocol/text.h"

namespace mirelo::client::test {

inline QString serverBinary() {
  const QString env = qEnvironmentVariable("MIRELO_SERVER_BIN");
  return env.isEmpty() ? QStringLiteral(MIRELO_SERVER_BIN) : env;
}

inline quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

class OfficeServer {
 public:
  bool prepare(QString& why) {
    if (!QFile::exists(serverBinary())) {
      why = serverBinary() + " does not exist";
      return false;
    }
    port_ = freePort();
    ftpPort_ = freePort();
    tlsPort_ = freePort();
    const std::string ini =
        "[DATABASE SERVER]\r\nDBType=4\r\n\r\n[SQLite]\r\nFileName=mirelo.db\r\n\r\n"
        "[ServerInfo]\r\nServerPort=" + std::to_string(port_) + "\r\nPacing=0\r\nTlsPort=" + std::to_string(tlsPort_) + "\r\n\r\n"
        "[UserInfo]\r\nServerFtp=开\r\nClientFtp=开\r\nFtpPort=" + std::to_string(ftpPort_) +
        "\r\nUsername=hint\r\nPassword=pekrad\r\n";
    QFile f(dir_.filePath("Server.ini"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QByteArray::fromStdString(utf8ToGbk(ini)));
    f.close();
    for (const QStringList& args : {QStringList{"--dir", dir_.path(), "init-db"},
                                    QStringList{"--dir", dir_.path(), "seed-demo", "--departments", "3", "--users", "6"},
                                    QStringList{"--dir", dir_.path(), "make-cert"}}) {
      QProcess p;
      p.start(serverBinary(), args);
      if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        why = "mirelo-server " + args.join(' ') + " failed";
        return false;
      }
    }
    proc_ = std::make_unique<QProcess>();
    proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_->setStandardOutputFile(QProcess::nullDevice());
    // The server goes with the test process, even when a test crashes.
    proc_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    proc_->start(serverBinary(), {"--dir", dir_.path()});
    if (!proc_->waitForStarted(10000)) {
      why = "mirelo-server did not start";
      return false;
    }
    auto listens = [](quint16 port) {
      return QTest::qWaitFor(
          [&] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(200);
          },
          15000);
    };
    if (!listens(port_) || !listens(ftpPort_) || !listens(tlsPort_)) {
      why = "mirelo-server does not listen";
      return false;
    }
    return true;
  }
  ~OfficeServer() {
    if (!proc_) return;
    proc_->terminate();
    if (!proc_->waitForFinished(10000)) proc_->kill();
  }
  quint16 port() const { return port_; }
  quint16 ftpPort() const { return ftpPort_; }
  quint16 tlsPort() const { return tlsPort_; }
  // Every daily log of the server, concatenated (GBK as written).
  QByteArray logs() const {
    QByteArray all;
    for (const QFileInfo& f : QDir(dir_.filePath("Logs")).entryInfoList(QDir::Files, QDir::Name)) {
      QFile file(f.filePath());
      if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all;
  }
  // The FTP service's home folder.
  QString ftpHome() const { return dir_.filePath("FILES/FILES"); }

 private:
  QTemporaryDir dir_;
  quint16 port_ = 0, ftpPort_ = 0, tlsPort_ = 0;
  std::unique_ptr<QProcess> proc_;
};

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
  // Waits for the end of the running transfer; true when it succeeded.
  bool waitTransfer(int ms = 60000) {
    bool ended = false, ok = false;
    auto c = QObject::connect(&office->ftp(), &FtpClient::transferEnded,
                              [&](FtpClient::Direction, bool good, const QString&, const QString&, qint64) {
                                ended = true;
                                ok = good;
                              });
    QTest::qWaitFor([&] { return ended; }, ms);
    QObject::disconnect(c);
    return ok;
  }
  const TEmployeeInfo& me() const { return *directory.MyAccount(); }
};

class OfficeAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new OfficeServer;
    if (!server_->prepare(skipReason_)) return;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.isEmpty()) GTEST_SKIP() << skipReason_.toStdString();
  }
  std::unique_ptr<OfficeClient> client(int k) {
    auto c = std::make_unique<OfficeClient>(server_->port(), QString("user%1").arg(k));
    EXPECT_TRUE(c->login()) << "user" << k;
    return c;
  }
  static inline OfficeServer* server_ = nullptr;
  static inline QString skipReason_;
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
