// mirelo-server-gui: the same service as mirelo-server, with the main window and the tray icon.
//   mirelo-server-gui [--dir DIR] [--show]
// It starts hidden in the tray (shown at once with --show, or when the desktop has no tray);
// closing the window hides it again, "退出(&X)" in the tray menu stops the server and ends.
#include <QApplication>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QMenu>
#include <QPainter>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QtConcurrent/QtConcurrent>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <fcntl.h>
#include <unistd.h>

#include "server/admin/control.h"
#include "server/admin/ui/main_form.h"
#include "server/app/assemble.h"
#include "server/core/config.h"
#include "server/core/ini.h"
#include "server/core/instance_lock.h"
#include "server/core/log.h"
#include "server/core/service.h"
#include "server/core/tls.h"
#include "server/ftp/ftp_service.h"
#include "server/office/office.h"
#include "server/org/loader.h"
#include "server/sessions/network.h"

namespace fs = std::filesystem;
using namespace mirelo::server;

namespace {

// SIGTERM and SIGINT end the program as "退出(&X)" does: the handler only writes to a pipe, whose
// other end the event loop reads.
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
}


QIcon trayIcon() {
  QPixmap p(32, 32);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setBrush(QColor(30, 110, 200));
  g.setPen(Qt::NoPen);
  g.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
  g.setPen(QPen(Qt::white, 3));
  g.drawLine(QPointF(9, 23), QPointF(9, 9));
  g.drawLine(QPointF(9, 9), QPointF(16, 17));
  g.drawLine(QPointF(16, 17), QPointF(23, 9));
  g.drawLine(QPointF(23, 9), QPointF(23, 23));
  return QIcon(p);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything uses OpenSSL: what TLS sessions hold shows in the live figures.
  mirelo::server::countTlsMemory();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  // Qt's own texts (message box buttons, dialogs) in Chinese like the rest of the window.
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtTexts);
  if (QFontDatabase::families().contains("WenQuanYi Micro Hei")) app.setFont(QFont("WenQuanYi Micro Hei", 10));

  fs::path home;
  bool show = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      home = args[++i].toStdString();
    } else if (args[i] == "--show") {
      show = true;
    } else {
      std::cerr << "usage: mirelo-server-gui [--dir DIR] [--show]\n";
      return 2;
    }
  }
  if (home.empty()) home = fs::path(QCoreApplication::applicationDirPath().toStdString());
  std::error_code ec;
  home = fs::absolute(home, ec);
  if (!fs::is_directory(home)) {
    std::cerr << "mirelo-server-gui: " << home.string() << " is not a folder\n";
    return 2;
  }
  InstanceLock lock(home);
  if (!lock.owns()) return 0;  // one server per folder; the second ends silently

  TServerConfig cfg = loadServerConfig(home / "Server.ini");
  DailyLog log(home);
  ServiceOptions opt;
  opt.home = home;
  opt.config = cfg;
  const IniFile serverIni = IniFile::load(home / "Server.ini");
  SessionSettings sessionSettings = readSessionSettings(cfg, serverIni);
  opt.onlineCheckInterval = sessionSettings.onlineCheckInterval;
  Organisation org;
  ServerService service(opt, log);
  service.setDirectorySource(std::make_shared<OrgDirectory>(org));
  const AssembledService parts = assembleService(service, org, std::move(sessionSettings), serverIni, log, home);
  auto network = parts.network;

  auto online = [network] { return network->hub().onlineCount(); };
  TMainForm form(service, online);
  service.setStatusListener([&form](const ServerStatus& s) { form.statusChanged(s); });

  QSystemTrayIcon tray(trayIcon());
  tray.setToolTip("Server");
  QMenu menu;
  QAction* open = menu.addAction("打开 主窗口 (&O)...", [&form] {
    form.showNormal();
    form.raise();
    form.activateWindow();
  });
  menu.setDefaultAction(open);
  menu.addAction("退出(&X)", [&form] {
    form.setQuitting();
    QApplication::quit();
  });
  tray.setContextMenu(&menu);
  QObject::connect(&tray, &QSystemTrayIcon::activated, &form, [open](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) open->trigger();
  });
  QObject::connect(&form, &TMainForm::captionChanged, &tray, [&tray](const QString& c) { tray.setToolTip(c); });
  tray.show();
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &form, [&form] {
      form.setQuitting();
      QApplication::quit();
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
  }
  if (show || !QSystemTrayIcon::isSystemTrayAvailable()) form.show();

  // The start sequence runs off the window's thread; the window follows its status reports.
  QFuture<void> launched = QtConcurrent::run([&service] { service.launch(); });

  std::unique_ptr<AdminControl> control = openAdminControl(home, service, network, log);

  int rc = app.exec();
  launched.waitForFinished();
  form.waitIdle();
  control.reset();
  service.setStatusListener(nullptr);
  if (parts.cluster) parts.cluster->stop();
  service.shutdown();
  return rc;
}
