// One QApplication for every test of the client (windows render offscreen).
#include <gtest/gtest.h>

#include <QApplication>

#include "client/testing/offscreen_app.h"

int main(int argc, char** argv) {
  mirelo::client::testing::prepareOffscreenApplication();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
