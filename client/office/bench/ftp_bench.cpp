// 100 MB up and down through the client's FTP client and through the curl program alone, against
// the FTP service (mirelo-ftpd) on loopback, in the same run. Prints both figures; asserts nothing.
//   client_ftp_bench [--ftpd PATH] [--mib 100]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "client/office/ftp_client.h"

using mirelo::client::FtpClient;
using mirelo::client::FtpSettings;

namespace {

// A time of 0, or the -1 of a failed run, gives 0 and so avoids a division by zero. 104857600
// bytes in 500 ms give 100 / 0.5 = 200 MiB/s.
double mibPerSecond(qint64 bytes, qint64 ms) { return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0; }

// Makes the asynchronous client blocking: it starts the transfer and pumps events until
// transferEnded sets the flags. The client must be idle, since a refused start emits no signal and
// the loop would go on waiting.
qint64 viaClient(FtpClient& ftp, bool up, const QString& local, const QString& remote) {
  QElapsedTimer t;
  bool ended = false, ok = false;
  auto c = QObject::connect(&ftp, &FtpClient::transferEnded,
                            [&](FtpClient::Direction, bool good, const QString& e, const QString&, qint64) {
                              ended = true;
                              ok = good;
                              if (!good) std::fprintf(stderr, "transfer failed: %s\n", qPrintable(e));
                            });
  t.start();
  up ? ftp.upload(local, remote) : ftp.download(remote, local, false);
  while (!ended) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // The slot holds references to this function's locals, so it has to be gone before they are.
  QObject::disconnect(c);
  return ok ? t.elapsed() : -1;
}

// The time includes starting the program, connecting and logging in, not only the data.
qint64 viaCurl(const QStringList& args) {
  QElapsedTimer t;
  t.start();
  QProcess p;
  p.start("curl", args);
  p.waitForFinished(-1);
  return p.exitCode() == 0 ? t.elapsed() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString ftpd = QStringLiteral(MIRELO_FTPD_BIN);
  qint64 mib = 100;
  const QStringList a = app.arguments();
  // The bound leaves room for a value after each option; an option standing last is ignored.
  for (int i = 1; i + 1 < a.size(); ++i) {
    if (a[i] == "--ftpd") ftpd = a[i + 1];
    if (a[i] == "--mib") mib = a[i + 1].toLongLong();
  }
  QTemporaryDir dir;
  const QString home = dir.filePath("home");
  QTcpServer probe;
  // Without a port number the system picks a free one. The probe is closed again so that the
  // service can bind to it.
  probe.listen(QHostAddress::LocalHost);
  const quint16 port = probe.serverPort();
  probe.close();
  QProcess server;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("MIRELO_FTP_PASSWORD", "pekrad");
  server.setProcessEnvironment(env);
  server.start(ftpd, {"--home", home, "--user", "hint", "--port", QString::number(port), "--bind", "127.0.0.1"});
  if (!server.waitForStarted(5000)) {
    std::fprintf(stderr, "cannot start %s\n", qPrintable(ftpd));
    return 1;
  }
  // A started process may not be listening yet. Each round waits up to 100 ms and sleeps 50 ms, so
  // this takes about 15 s at most.
  for (int i = 0; i < 100; ++i) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (s.waitForConnected(100)) break;
    QThread::msleep(50);
  }
  const qint64 bytes = mib * 1048576;
  const QString src = dir.filePath("source.bin");
  {
    // The inner scope closes the file, which flushes it before the first upload reads it.
    QFile f(src);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1048576, Qt::Uninitialized);
    quint32 x = 1;
    // The fixed seed repeats the same bytes in each run. The top byte is taken because the low
    // bits of such a generator repeat quickly; the first x is 1015568748, which gives byte 60.
    for (auto& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    for (qint64 i = 0; i < mib; ++i) f.write(block);
  }
  FtpClient ftp;
  FtpSettings s;
  s.enabled = true;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = "hint";
  s.password = "pekrad";
  ftp.configure(s);
  const QString url = QString("ftp://127.0.0.1:%1/").arg(port);
  const QString user = "hint:pekrad";

  // Uploads come first because the downloads fetch what they stored. One client object serves both
  // of its runs, while curl starts a new process for each.
  const qint64 clientUp = viaClient(ftp, true, src, "client.bin");
  const qint64 clientDown = viaClient(ftp, false, dir.filePath("client-down.bin"), "client.bin");
  const qint64 curlUp = viaCurl({"-s", "-u", user, "-T", src, url + "curl.bin"});
  const qint64 curlDown = viaCurl({"-s", "-u", user, "-o", dir.filePath("curl-down.bin"), url + "curl.bin"});
  server.terminate();
  server.waitForFinished(5000);

  std::printf("machine: %s, %d cores\n", qPrintable(QSysInfo::prettyProductName()), QThread::idealThreadCount());
  std::printf("%lld MiB over loopback FTP (mirelo-ftpd)\n", mib);
  std::printf("  %-22s up %8.1f MiB/s   down %8.1f MiB/s\n", "Mirelo FTP client:", mibPerSecond(bytes, clientUp),
              mibPerSecond(bytes, clientDown));
  std::printf("  %-22s up %8.1f MiB/s   down %8.1f MiB/s\n", "curl alone:", mibPerSecond(bytes, curlUp),
              mibPerSecond(bytes, curlDown));
  // Times are divided the other way round to give a speed ratio: curl 500 ms against client 1000
  // ms is 0.50, half as fast. Failed runs (-1) and zero times are left out.
  if (curlUp > 0 && curlDown > 0 && clientUp > 0 && clientDown > 0)
    std::printf("  client / curl:         up %8.2f          down %8.2f\n", double(curlUp) / clientUp,
                double(curlDown) / clientDown);
  return 0;
}
