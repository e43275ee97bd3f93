// The update download's check: the file fetched as "update.exe" is started only when its size
// equals the size the FTP service announced for it and it is an executable of this machine
// (an ELF file of our class, byte order and processor). Pure functions, any thread.
#pragma once

#include <QString>

namespace mirelo::client {

inline const QString kUpdateFileName = QStringLiteral("update.exe");

// Empty when `path` may be started; otherwise why not (for the balloon and the log).
QString checkUpdateFile(const QString& path, qint64 announcedSize);

}  // namespace mirelo::client
