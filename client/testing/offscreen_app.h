// What every client test program sets before its QApplication: windows render offscreen unless
// QT_QPA_PLATFORM names another platform, and Qt WebEngine (portal, web mail) runs with one shared
// GL context, without a GPU and without Chromium's sandbox, which refuses to start for root.
#pragma once

#include <QCoreApplication>
#include <QtGlobal>

namespace mirelo::client::testing {

inline void prepareOffscreenApplication() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --disable-dev-shm-usage");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace mirelo::client::testing
