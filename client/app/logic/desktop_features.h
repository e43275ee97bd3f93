// One line of the settings window's "桌面功能": a feature that depends on the desktop, whether it
// works here and through what, or why not.
#pragma once

#include <QString>

namespace mirelo::client {

struct DesktopFeature {
  QString name;
  bool available = false;
  QString detail;  // how it works here, or why it does not

  // "可用：…" or "此桌面不支持：…", as the settings window shows it.
  QString text() const {
    return (available ? QStringLiteral("可用：") : QStringLiteral("此桌面不支持：")) + detail;
  }
};

}  // namespace mirelo::client
