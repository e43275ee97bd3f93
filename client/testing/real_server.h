// The real mirelo-server for the client's tests and benchmarks, on loopback: a temporary home
// folder with its Server.ini (GBK, SQLite), `init-db` and `seed-demo` (and `make-cert` for TLS),
// then the program as a child process that start() waits for until every port it was given
// accepts connections, and stop() ends (SIGTERM, SIGKILL after 10 s). The child also ends with
// the test process, even when a test crashes. Failures come back as false with the reason; a
// suite fails on them (MIRELO_REQUIRE_SERVER), and skips only while the program was never built.
//
// Threading: the thread that made it; the waits run that thread's event loop.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "tools/testing/require_all.h"

namespace mirelo::client::testing {

// The program under test: MIRELO_SERVER_BIN from the environment, else the one of this build tree.
QString serverBinary();

// True under ./test.sh (MIRELO_REQUIRE_ALL=1), which builds and starts every component: there a
// component that is missing is a failure, where elsewhere a test may skip without it.
using ::mirelo::testing::requireAll;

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

// For a test's SetUp() once the suite tried to launch the server (and log in): `why` is empty when
// it runs. A server that was built but cannot be prepared, started or logged into fails the test;
// only a program that was never built skips it, and not under ./test.sh.
#define MIRELO_REQUIRE_SERVER(why)                                                                        \
  do {                                                                                                    \
    if (!(why).isEmpty() && !QFile::exists(::mirelo::client::testing::serverBinary()) &&                  \
        !::mirelo::client::testing::requireAll())                                                         \
      GTEST_SKIP() << (why).toStdString();                                                                \
    ASSERT_TRUE((why).isEmpty()) << (why).toStdString();                                                  \
  } while (false)

// MIRELO_MISSING(what): see tools/testing/require_all.h.
