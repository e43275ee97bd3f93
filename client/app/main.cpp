// mirelo-client: the desktop client. One instance per user and settings store; a second start
// brings the running one to the front.
#include <QApplication>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <unistd.h>

#include "client/app/main_window.h"
#include "client/core/client_settings.h"

using namespace mirelo::client;

int main(int argc, char** argv) {
  // The portal tab and the web-mail window are Qt WebEngine views: they share one GL context, and
  // Chromium's sandbox cannot run for root (a kiosk or a test machine), where it is switched off.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  // Dates and times in lists follow the system's format; a machine without a locale of its own
  // (the C locale of a server or a fresh install) shows them as a Chinese desktop would.
  if (QLocale::system().language() == QLocale::C) QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  // Every text the user sees is Chinese, Qt's own too (the Yes/No/Cancel buttons of message boxes,
  // the file and colour dialogs): its translation is loaded whatever the system's language.
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qtTexts);
  QApplication::setApplicationName(QStringLiteral("mirelo-client"));
  QApplication::setApplicationDisplayName(kAppTitle);
  // A Wayland desktop knows the program (its icon, the portal's questions) by its desktop entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("mirelo-client"));
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the program alive

  QCommandLineParser cli;
  cli.setApplicationDescription(kAppTitle);
  cli.addHelpOption();
  QCommandLineOption home("home", QStringLiteral("用户文件夹（存放 History、Msg、Cache、MySkins 和自选的声音；表情、图片和默认声音始终取自程序旁）"), QStringLiteral("目录"));
  QCommandLineOption settings("settings", QStringLiteral("把设置保存在此 INI 文件中，而不是用户的设置存储"), QStringLiteral("文件"));
  QCommandLineOption noKeychain("no-keychain", QStringLiteral("不使用系统的密钥存储保存密码"));
  cli.addOptions({home, settings, noKeychain});
  cli.process(app);

  ClientOptions o;
  o.appDir = cli.value(home);
  o.settingsPath = cli.value(settings);
  o.useKeychain = !cli.isSet(noKeychain);

  // Single instance: a local socket named after the user and the settings in use.
  const QByteArray key = QCryptographicHash::hash((qgetenv("USER") + '|' + o.appDir.toUtf8() + '|' + o.settingsPath.toUtf8()),
                                                  QCryptographicHash::Sha1)
                             .toHex()
                             .left(16);
  const QString name = QStringLiteral("mirelo-client-") + QString::fromLatin1(key);
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
      probe.write("show\n");
      probe.waitForBytesWritten(500);
      return 0;
    }
  }
  QLocalServer::removeServer(name);
  QLocalServer instance;
  instance.listen(name);

  TFMain w(o);
  QObject::connect(&instance, &QLocalServer::newConnection, &w, [&] {
    while (QLocalSocket* s = instance.nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      w.restoreFromTray();
    }
  });
  w.ActiveFormCreate();
  return app.exec();
}
