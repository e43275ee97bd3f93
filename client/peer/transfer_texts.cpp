#include "client/peer/transfer_texts.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace mirelo::client {

namespace {

QString numberText(double v) {
  // Three significant digits, rounded, never cut: 1.23, 12.3, 123.
  if (v < 10) return QString::number(v, 'f', 2);
  if (v < 100) return QString::number(v, 'f', 1);
  return QString::number(std::llround(v));
}

}  // namespace

QString safeFileName(const QString& offered) {
  QString name = offered;
  // Only the last component of either kind of path.
  const int cut = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  if (cut >= 0) name = name.mid(cut + 1);
  static const QRegularExpression bad(QStringLiteral("[<>:\"|?*\\x00-\\x1F]"));
  name.replace(bad, QStringLiteral("_"));
  // Trailing dots and spaces are dropped by some file systems, which would change the name.
  while (!name.isEmpty() && (name.endsWith('.') || name.endsWith(' '))) name.chop(1);
  while (name.startsWith('.') && name.size() <= 2) name.remove(0, 1);
  if (name.isEmpty() || name == QStringLiteral("..")) name = QStringLiteral("file");
  // Device names are not files, whatever the extension.
  static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
  if (device.match(name).hasMatch()) name.prepend('_');
  return name;
}

QString speedText(double bps) {
  if (!(bps > 0)) bps = 0;
  if (bps >= 1000001) return numberText(bps / 1000000) + QStringLiteral(" M/秒");
  if (bps < 1001) return QString::number(std::llround(bps)) + QStringLiteral(" 字节/秒");
  return numberText(bps / 1000) + QStringLiteral(" K/秒");
}

QString timeLeftText(qint64 remaining, double bps) {
  if (remaining <= 0) return QStringLiteral("0:00");
  if (!(bps > 0)) return QStringLiteral("--:--");
  const qint64 s = static_cast<qint64>(std::ceil(static_cast<double>(remaining) / bps));
  if (s >= 3600)
    return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

}  // namespace mirelo::client
