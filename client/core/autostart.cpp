/*
 * Registers the program to start at login through one per-user entry, in the registry on Windows
 * and as a file elsewhere. The entry is the whole state: runAtLogin asks whether it exists, not
 * which program it names, and setRunAtLogin writes or deletes it.
 */
#include "client/core/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace mirelo::client {

#ifdef Q_OS_WIN
static QSettings runKey() {
  return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                   QSettings::NativeFormat);
}
// There is no file on Windows, so the path is empty.
QString autostartEntryPath() { return {}; }
bool runAtLogin() { return runKey().contains(QStringLiteral("Dravin")); }
bool setRunAtLogin(bool on, const QString& programPath) {
  auto k = runKey();
  if (on)
    k.setValue(QStringLiteral("Dravin"), QDir::toNativeSeparators(programPath));
  else
    k.remove(QStringLiteral("Dravin"));
  return true;
}
#else
QString autostartEntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/mirelo-client.desktop");
}

bool runAtLogin() { return QFileInfo::exists(autostartEntryPath()); }

bool setRunAtLogin(bool on, const QString& programPath) {
  const QString path = autostartEntryPath();
  // An entry that is already absent counts as removed.
  if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
  // Opening a file does not create its folder, which a new profile may lack.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // Exec quoting of the desktop entry format: the path in double quotes, with \ " ` $ escaped.
  QString quoted = programPath;
  // The backslash must come first: a$b becomes a\$b, but with the backslash last the one just
  // added would be doubled.
  for (const char* c : {"\\", "\"", "`", "$"}) quoted.replace(QLatin1String(c), QStringLiteral("\\") + QLatin1String(c));
  const QString text = QStringLiteral(
                           "[Desktop Entry]\nType=Application\nName=Mirelo\nExec=\"%1\"\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(quoted);
  return f.write(text.toUtf8()) >= 0;
}
#endif

}  // namespace mirelo::client
