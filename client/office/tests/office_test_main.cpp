// One QApplication for the office tests (windows render offscreen; WebEngine without sandbox).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include "client/office/office_text.h"

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").isEmpty())
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  mirelo::client::setShortDateFormat(QStringLiteral("yyyy-MM-dd"));
  return RUN_ALL_TESTS();
}
