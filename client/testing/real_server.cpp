/*
 * Runs the real server program for tests, in two stages. prepare() picks the ports, writes
 * Server.ini and runs the set-up commands to their end through runServer(); start() then launches
 * the long-running process on that folder and polls its ports with listens(). The ports and the
 * folder outlive stop(), so start() can bring the server up again on the same data. Each stage
 * needs the one before it to have succeeded.
 */
#include "client/testing/real_server.h"

#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <vector>

#include "protocol/text.h"

namespace mirelo::client::testing {

namespace {

// Connects to the port until it answers, `ms` have passed or `proc` has ended, keeping the event
// loop running.
bool listens(quint16 port, int ms, const QProcess& proc) {
  // Every attempt uses a fresh socket and waits up to 200 ms. The event loop has to run in between
  // so that QProcess can notice the child's end, which stops the wait before the deadline.
  const QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired() && proc.state() != QProcess::NotRunning) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (s.waitForConnected(200)) return true;
    QEventLoop loop;
    loop.processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return false;
}

}  // namespace

QString serverBinary() {
  // The environment variable wins over the macro of the same name, which is fixed at build time.
  const QString env = qEnvironmentVariable("MIRELO_SERVER_BIN");
  return env.isEmpty() ? QStringLiteral(MIRELO_SERVER_BIN) : env;
}

quint16 freePort(std::initializer_list<quint16> besides) {
  for (;;) {
    QTcpServer probe;
    // Listening without a port lets the system choose one. The probe closes on return, so nothing
    // reserves the port until the server binds it. 0 means that listening failed.
    if (!probe.listen(QHostAddress::LocalHost)) return 0;
    const quint16 p = probe.serverPort();
    if (std::find(besides.begin(), besides.end(), p) == besides.end()) return p;
  }
}

bool runServer(const QStringList& args, QString* output) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(serverBinary(), args);
  // False covers a program that did not start, ran past 60 seconds, crashed or returned another
  // code. The merged channels put its error messages into `output` too, where prepare() takes them
  // for `why`.
  const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (output) *output = QString::fromLocal8Bit(p.readAll());
  return ok;
}

RealServer::RealServer() = default;
RealServer::~RealServer() { stop(); }

bool RealServer::prepare(const ServerOptions& o, QString& why) {
  options_ = o;
  if (!QFile::exists(serverBinary())) {
    why = serverBinary() + QStringLiteral(" does not exist");
    return false;
  }
  if (!dir_.isValid()) {
    why = QStringLiteral("no temporary folder: ") + dir_.errorString();
    return false;
  }
  port_ = freePort();
  // Each choice excludes the earlier ones, as a port just probed is free again and could be handed
  // out twice. 0 marks a service that is off, and start() skips it.
  tlsPort_ = o.tls ? freePort({port_}) : 0;
  ftpPort_ = o.ftp ? freePort({port_, tlsPort_}) : 0;
  QString ini = QStringLiteral("[DATABASE SERVER]\r\nDBType=4\r\n\r\n[SQLite]\r\nFileName=mirelo.db\r\n\r\n"
                               "[ServerInfo]\r\nServerPort=%1\r\n").arg(port_);
  if (o.tls) ini += QStringLiteral("TlsPort=%1\r\n").arg(tlsPort_);
  // The caller's lines have to go in before the [UserInfo] header, because a key belongs to the
  // section above it.
  ini += o.serverInfo + QStringLiteral("\r\n[UserInfo]\r\n");
  // No FTP service unless the test asks for one.
  ini += o.ftp ? QStringLiteral("ServerFtp=开\r\nClientFtp=开\r\nFtpPort=%1\r\n").arg(ftpPort_) : QStringLiteral("ServerFtp=关\r\n");
  ini += o.userInfo + QStringLiteral("\r\n") + o.moreSections;
  QFile f(dir_.filePath(QStringLiteral("Server.ini")));
  const QByteArray gbk = QByteArray::fromStdString(utf8ToGbk(ini.toStdString()));
  if (!f.open(QIODevice::WriteOnly) || f.write(gbk) != gbk.size()) {
    why = QStringLiteral("cannot write ") + f.fileName();
    return false;
  }
  // Closing flushes QFile's buffer, so the commands below read the complete file.
  f.close();
  QStringList seed{QStringLiteral("seed-demo")};
  if (o.departments > 0) seed << QStringLiteral("--departments") << QString::number(o.departments);
  seed << QStringLiteral("--users") << QString::number(o.users);
  // The order matters: init-db has to create the database before seed-demo fills it.
  std::vector<QStringList> steps{{QStringLiteral("init-db")}, seed};
  if (o.tls) steps.push_back({QStringLiteral("make-cert")});
  for (const QStringList& args : steps) {
    QString out;
    if (!runServer(QStringList{QStringLiteral("--dir"), dir_.path()} + args, &out)) {
      why = QStringLiteral("mirelo-server ") + args.join(' ') + QStringLiteral(" failed: ") + out;
      return false;
    }
    if (args.front() == QLatin1String("make-cert")) {
      const qsizetype at = out.indexOf(QLatin1String("SHA-256 "));
      // Skips the 8 characters of "SHA-256 " and takes 95: 32 bytes as 64 hex digits with 31
      // colons between them.
      if (at >= 0) fingerprint_ = out.mid(at + 8, 95);
    }
  }
  return true;
}

bool RealServer::start(QString& why) {
  // Ends a process from an earlier start() first, since it would still hold the same ports.
  stop();
  proc_ = std::make_unique<QProcess>();
  proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (options_.quiet) proc_->setStandardOutputFile(QProcess::nullDevice());
  // The server goes with the test process, even when a test crashes.
  proc_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  // With --dir and no command the program runs as the server. The channels and the child modifier
  // have to be set before this call to take effect.
  proc_->start(serverBinary(), {QStringLiteral("--dir"), dir_.path()});
  if (!proc_->waitForStarted(10000)) {
    why = QStringLiteral("mirelo-server did not start");
    return false;
  }
  for (quint16 p : {port_, tlsPort_, ftpPort_}) {
    // Up to 30 seconds for each port. On failure proc_ stays set, so a later stop(), start() or
    // the destructor cleans it up.
    if (p != 0 && !listens(p, 30000, *proc_)) {
      why = proc_->state() == QProcess::NotRunning
                ? QStringLiteral("mirelo-server ended (exit code %1) before it listened on port %2").arg(proc_->exitCode()).arg(p)
                : QStringLiteral("mirelo-server does not listen on port %1").arg(p);
      return false;
    }
  }
  return true;
}

bool RealServer::launch(const ServerOptions& options, QString& why) { return prepare(options, why) && start(why); }

void RealServer::stop() {
  if (!proc_) return;
  if (proc_->state() != QProcess::NotRunning) {
    proc_->terminate();
    // After a kill, the second wait collects the ended child. When the first wait succeeded, it
    // returns at once.
    if (!proc_->waitForFinished(10000)) proc_->kill();
    proc_->waitForFinished(2000);
  }
  proc_.reset();
}

bool RealServer::running() const { return proc_ && proc_->state() == QProcess::Running; }

QByteArray RealServer::logs() const {
  QByteArray all;
  // Sorted by file name, which sets the order of the joined text. A missing folder gives an empty
  // result, and files that cannot be opened are left out.
  for (const QFileInfo& f : QDir(dir_.filePath(QStringLiteral("Logs"))).entryInfoList(QDir::Files, QDir::Name)) {
    QFile file(f.filePath());
    if (file.open(QIODevice::ReadOnly)) all += file.readAll();
  }
  return all;
}

}  // namespace mirelo::client::testing
