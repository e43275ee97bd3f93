/*
 * Builds icons and pictures from fixed resource paths, loading them anew on each call. Numbered
 * tray and tree icons are clamped to their range and animation frames wrap around, so a caller's
 * counter may run past the last frame.
 */
#include "client/app/artwork.h"

#include <QFile>

namespace mirelo::client::art {
namespace {

QIcon twoSizes(const QString& base) {
  QIcon icon(base + ".png");
  if (QFile::exists(base + "@2x.png")) icon.addFile(base + "@2x.png");
  return icon;
}

}  // namespace

// Clamped to 0..4: 7 gives tray4.
QIcon trayIcon(int index) { return twoSizes(QStringLiteral(":/mirelo/tray/tray%1").arg(qBound(0, index, 4))); }

QIcon animationFrame(TrayAnimator::Animation a, int frame) {
  const char* list = a == TrayAnimator::Animation::MbList ? "mb" : "msg";
  // With four frames, frame 5 shows picture 1; a negative frame would name no valid picture.
  return QIcon(QStringLiteral(":/mirelo/alert/%1%2.png").arg(QLatin1String(list)).arg(frame % animationFrames()));
}

int animationFrames() { return 4; }

QIcon treeIcon(int index) { return twoSizes(QStringLiteral(":/mirelo/tree/tree%1").arg(qBound(2, index, 9))); }
QIcon appIcon() { return QIcon(QStringLiteral(":/mirelo/chrome/app.png")); }
QPixmap popupIcon() { return QPixmap(QStringLiteral(":/mirelo/popup/icon.png")); }
QPixmap popupClose() { return QPixmap(QStringLiteral(":/mirelo/popup/close.png")); }
QImage popupBackground() { return QImage(QStringLiteral(":/mirelo/skin/pw.bmp")); }
QImage toolStrip() { return QImage(QStringLiteral(":/mirelo/chrome/strip.png")); }
QImage mailIcon() { return QImage(QStringLiteral(":/mirelo/chrome/mail@2x.png")); }

}  // namespace mirelo::client::art
