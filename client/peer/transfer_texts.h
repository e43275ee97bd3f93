// The texts of a file transfer: the name an offered file may have on this disk, and the speed
// and time left of the progress line. Pure functions; any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace mirelo::client {

// The bare name a file from an offer may have on this disk: no folders, no "..", no device names,
// no characters the file systems refuse. Never empty.
QString safeFileName(const QString& offered);

// Speed text of the progress line with the right value and sensible units (bytes per second).
QString speedText(double bytesPerSecond);
// Time left as "m:ss" or "h:mm:ss"; "--:--" when unknown.
QString timeLeftText(qint64 remainingBytes, double bytesPerSecond);

}  // namespace mirelo::client
