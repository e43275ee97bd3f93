// "开机自动启动": start the client when the user logs in. On Linux an XDG autostart entry, on
// Windows the "Dravin" value of the user's Run key.
#pragma once

#include <QString>

namespace mirelo::client {

// The autostart entry's file (Linux): $XDG_CONFIG_HOME/autostart/mirelo-client.desktop.
QString autostartEntryPath();
bool runAtLogin();
// Creates or removes the entry; false when the file cannot be written.
bool setRunAtLogin(bool on, const QString& programPath);

}  // namespace mirelo::client
