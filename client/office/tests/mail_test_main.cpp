// One QApplication for the mail tests, set up so that Qt WebEngine can run offscreen (and, as
// root, without Chromium's sandbox, which refuses to start for root).
#include <gtest/gtest.h>

#include <QApplication>

#include "client/testing/offscreen_app.h"

int main(int argc, char** argv) {
  mirelo::client::testing::prepareOffscreenApplication();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
