// The real mirelo-server for the client's tests and benchmarks, on loopback: a temporary home
// folder with its Server.ini (GBK, SQLite), `init-db` and `seed-demo` (and `make-cert` for TLS),
// then the program as a child process that start() waits for until every port it was given
// accepts connections, and stop() ends (SIGTERM, SIGKILL after 10 s). The child also ends with
// the test process, even when a test crashes. Failures come back as false with the reason, so a
// test can skip while the server cannot run here.
//
// Threading: the thread that made it; the waits run that thread's event loop.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace mirelo::client::testing {

// The program under test: MIRELO_SERVER_BIN from the environment, else the one of this build tree.
QString serverBinary();

// A TCP port on loopback that nobody listens on, other than those in `besides`.
quint16 freePort(std::initializer_list<quint16> besides = {});

// Runs `mirelo-server args...` to its end; true when it exits with 0. `output`: what it printed.
bool runServer(const QStringList& args, QString* output = nullptr);

struct ServerOptions {
  int users = 8;              // seed-demo --users
  int departments = 0;        // seed-demo --departments (0: the program's own default)
  bool tls = false;           // a TLS port and a certificate of its own (make-cert)
  bool ftp = false;           // the FTP service on a port of its own (ServerFtp and ClientFtp on)
  QString serverInfo;         // more [ServerInfo] lines, each "Key=Value\r\n"
  QString userInfo;           // more [UserInfo] lines
  QString moreSections;       // whole sections after those two
  bool quiet = false;         // the program's standard output goes to /dev/null

  // The demo organisation with `n` accounts, nothing else.
  static ServerOptions withUsers(int n) {
    ServerOptions o;
    o.users = n;
    return o;
  }
};

class RealServer {
 public:
  RealServer();
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  // The home folder made ready: Server.ini, the seeded database, the certificate.
  bool prepare(const ServerOptions& options, QString& why);
  // Starts the program (again, after stop()) and waits until its ports accept connections.
  bool start(QString& why);
  // prepare() and start().
  bool launch(const ServerOptions& options, QString& why);
  void stop();
  bool running() const;

  quint16 port() const { return port_; }
  quint16 tlsPort() const { return tlsPort_; }  // 0 without TLS
  quint16 ftpPort() const { return ftpPort_; }  // 0 without FTP
  // The SHA-256 fingerprint make-cert printed (colon-separated hex), empty without TLS.
  const QString& fingerprint() const { return fingerprint_; }
  QString home() const { return dir_.path(); }
  QString file(const QString& name) const { return dir_.filePath(name); }
  QString ftpHome() const { return dir_.filePath(QStringLiteral("FILES/FILES")); }
  // Every daily log of the server, concatenated (GBK, as written).
  QByteArray logs() const;

 private:
  QTemporaryDir dir_;
  ServerOptions options_;
  quint16 port_ = 0, tlsPort_ = 0, ftpPort_ = 0;
  QString fingerprint_;
  std::unique_ptr<QProcess> proc_;
};

}  // namespace mirelo::client::testing
