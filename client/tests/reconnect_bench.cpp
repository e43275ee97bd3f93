// mirelo-client-reconnect-bench [CYCLES]: the whole client (main window, controller and every
// feature's state) offscreen against the real server, which is stopped and started CYCLES times
// (default 300); each time the client's automatic reconnection (every second) logs it in again.
// Prints the client's resident memory and its live objects (widgets, and the objects under the
// main window) every tenth of the run: after the first few cycles both should stay flat.
// Exit status 1 when a login did not come back or the object counts grew.
#include <QApplication>

#include <algorithm>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/testing/real_server.h"
#include "client/testing/offscreen_app.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

long long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

struct Row {
  int cycle;
  long long rss;
  qsizetype widgets, objects;
};

}  // namespace

int main(int argc, char** argv) {
  client::testing::prepareOffscreenApplication();
  QApplication app(argc, argv);
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

  client::testing::RealServer server;
  client::testing::ServerOptions o;
  o.users = 8;
  o.quiet = true;
  QString why;
  if (!server.launch(o, why)) {
    std::fprintf(stderr, "mirelo-client-reconnect-bench: the server did not start: %s\n", qPrintable(why));
    return 1;
  }
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  {
    QSettings s(dir.filePath("settings.ini"), QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(server.port()));
    s.setValue("Login/DontAutoConnect", "0");
    s.setValue("Login/AutoConnectInterval", "1");
  }
  TFMain m(ClientOptions{dir.path(), dir.filePath("settings.ini"), false});
  m.notify = [](const QString&, const QString&) {};
  m.ActiveFormCreate();
  m.loginPanel()->EDUserName->setText("user1");
  m.loginPanel()->EDPassword->setText("pass");
  m.LoginClick();
  if (!QTest::qWaitFor([&] { return m.session().loggedIn(); }, 20000)) {
    std::fprintf(stderr, "mirelo-client-reconnect-bench: the first login did not complete\n");
    return 1;
  }
  std::vector<Row> rows;
  auto sample = [&](int cycle) {
    Row r{cycle, rssKiB(), QApplication::allWidgets().size(), m.findChildren<QObject*>().size()};
    std::printf("cycle %4d  rss_kib %6lld  widgets %5lld  objects %6lld\n", r.cycle, r.rss,
                static_cast<long long>(r.widgets), static_cast<long long>(r.objects));
    std::fflush(stdout);
    rows.push_back(r);
  };
  sample(0);
  const int every = std::max(1, cycles / 10);
  for (int i = 1; i <= cycles; ++i) {
    server.stop();
    if (!QTest::qWaitFor([&] { return !m.session().loggedIn(); }, 20000)) {
      std::fprintf(stderr, "cycle %d: the client did not notice the server stop\n", i);
      return 1;
    }
    if (!server.start(why)) {
      std::fprintf(stderr, "cycle %d: the server did not start again: %s\n", i, qPrintable(why));
      return 1;
    }
    if (!QTest::qWaitFor([&] { return m.session().loggedIn(); }, 30000)) {
      std::fprintf(stderr, "cycle %d: the client did not log in again\n", i);
      return 1;
    }
    if (i % every == 0 || i == cycles || i == 1) sample(i);
  }
  // Flat after the first tenth: the same widgets and objects, memory within 1 MiB.
  const Row& warm = *std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.cycle >= every; });
  const Row& last = rows.back();
  std::printf("after warm-up (cycle %d): rss growth %lld KiB, widgets %+lld, objects %+lld over %d cycles\n",
              warm.cycle, last.rss - warm.rss, static_cast<long long>(last.widgets - warm.widgets),
              static_cast<long long>(last.objects - warm.objects), last.cycle - warm.cycle);
  return last.widgets == warm.widgets && last.objects == warm.objects ? 0 : 1;
}
