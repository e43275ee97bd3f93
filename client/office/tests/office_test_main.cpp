// One QApplication for the office tests (windows render offscreen; WebEngine without sandbox).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include "client/office/office_text.h"
#include "client/testing/offscreen_app.h"

int main(int argc, char** argv) {
  mirelo::client::testing::prepareOffscreenApplication();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  mirelo::client::setShortDateFormat(QStringLiteral("yyyy-MM-dd"));
  return RUN_ALL_TESTS();
}
