// The screen capture: the selection rules on their own, and the capture window offscreen with
// real mouse and key events over a known picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "client/capture/capture_selection.h"
#include "client/capture/ui/screen_capture.h"
#include "client/testing/recording_chat_host.h"

using namespace mirelo::client;

namespace {

TEST(CaptureSelection, DragFromBottomRightToTopLeftIsOrdered) {
  CaptureSelection s(QSize(800, 600));
  s.leftDown({300, 200});
  s.moveTo({100, 50});
  s.leftUp();
  EXPECT_EQ(s.mode(), CaptureSelection::Selected);
  EXPECT_EQ(s.rect(), QRect(100, 50, 200, 150));
  EXPECT_TRUE(s.canSend());
  EXPECT_EQ(s.actionInfo(), QStringLiteral("按空格/回车/双击左键发送当前选区的图像"));
}

// Moving stops at the edge on the axis that would leave the screen, the other axis still moves.
TEST(CaptureSelection, MovingStopsAtTheEdgePerAxis) {
  CaptureSelection s(QSize(800, 600));
  s.leftDown({10, 100});
  s.moveTo({110, 200});
  s.leftUp();
  s.leftDown({50, 150});  // inside: starts moving
  s.moveTo({40, 170});    // left would be 0: allowed; down by 20
  EXPECT_EQ(s.rect(), QRect(0, 120, 100, 100));
  s.moveTo({30, 190});    // left would be -10: x stays, y moves
  EXPECT_EQ(s.rect(), QRect(0, 140, 100, 100));
  s.moveTo({30, 800});    // bottom would leave the screen: nothing moves
  EXPECT_EQ(s.rect(), QRect(0, 140, 100, 100));
  s.leftUp();
}

TEST(CaptureSelection, CancelRemovesTheSelectionThenCloses) {
  CaptureSelection s(QSize(800, 600));
  s.leftDown({1, 1});
  s.moveTo({50, 50});
  s.leftUp();
  EXPECT_FALSE(s.cancel());  // only the selection goes
  EXPECT_EQ(s.mode(), CaptureSelection::Nothing);
  EXPECT_EQ(s.cancelInfo(), QStringLiteral("按鼠标右键退出"));
  EXPECT_TRUE(s.cancel());  // nothing selected: the window closes
  // A click without a drag selects nothing that could be sent.
  s.leftDown({5, 5});
  s.leftUp();
  EXPECT_FALSE(s.canSend());
}

TEST(CaptureSelection, PanelNeverStaysUnderThePointer) {
  const QRect atLeft(8, 8, 249, 99);
  EXPECT_EQ(CaptureSelection::panelPosition(atLeft, {20, 20}, 1000), QPoint(1000 - 249 - 8, 8));
  const QRect atRight(743, 8, 249, 99);
  EXPECT_EQ(CaptureSelection::panelPosition(atRight, {800, 20}, 1000), QPoint(8, 8));
  EXPECT_EQ(CaptureSelection::panelPosition(atLeft, {500, 500}, 1000), QPoint(8, 8));
}

using Host = mirelo::client::testing::RecordingChatHost;

QImage testScreen() {
  QImage img(640, 480, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixelColor(x, y, QColor(x % 256, y % 256, 77));
  return img;
}

TEST(CaptureWindow, SelectAndSendWithEnter) {
  ScreenCapture cap;
  cap.setGrabber(testScreen);
  Host host;
  std::vector<QImage> sent;
  ASSERT_TRUE(cap.capture(host, 2, [&](const QImage& i) { sent.push_back(i); }));
  EXPECT_TRUE(cap.captureOpen());
  EXPECT_FALSE(cap.capture(host, 2, [](const QImage&) {}));  // one at a time
  TCopyScreenForm* f = cap.form();
  ASSERT_TRUE(f);
  QTest::mouseMove(f, {300, 300});
  EXPECT_EQ(f->LblRGB()->text(), QStringLiteral("当前像素RGB值（44、44、77）"));
  // The pointer over the panel sends it to the right edge.
  QTest::mouseMove(f, {20, 20});
  EXPECT_EQ(f->PnlInfo()->x(), 640 - 249 - 8);
  QTest::keyClick(f, Qt::Key_Return);  // nothing selected: consumed, nothing sent
  EXPECT_TRUE(sent.empty());
  QTest::mousePress(f, Qt::LeftButton, {}, {400, 300});
  QTest::mouseMove(f, {200, 100});
  EXPECT_EQ(f->LblActionInfo()->text(), QStringLiteral("松开鼠标左键以确定最终截取范围"));
  QTest::mouseRelease(f, Qt::LeftButton, {}, {200, 100});
  QTest::keyClick(f, Qt::Key_Return);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), QSize(200, 200));
  EXPECT_EQ(sent[0].pixelColor(0, 0), QColor(200, 100, 77));  // no rectangle drawn into it
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(cap.captureOpen());
  EXPECT_EQ(host.shown, 1);
}

TEST(CaptureWindow, EscRemovesTheSelectionThenCloses) {
  ScreenCapture cap;
  cap.setGrabber(testScreen);
  Host host;
  int sent = 0;
  ASSERT_TRUE(cap.capture(host, 2, [&](const QImage&) { ++sent; }));
  TCopyScreenForm* f = cap.form();
  QTest::mousePress(f, Qt::LeftButton, {}, {10, 10});
  QTest::mouseMove(f, {60, 60});
  QTest::mouseRelease(f, Qt::LeftButton, {}, {60, 60});
  QTest::keyClick(f, Qt::Key_Escape);
  EXPECT_EQ(f->selection().mode(), CaptureSelection::Nothing);
  EXPECT_TRUE(cap.captureOpen());
  QTest::mouseClick(f, Qt::RightButton, {}, {30, 30});
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(cap.captureOpen());
  EXPECT_EQ(sent, 0);
}

// A screen that cannot be read (a Wayland session hands out an empty picture): no capture window,
// nothing sent, and the conversation says so with the reason.
TEST(CaptureWindow, AnEmptyGrabIsSaidInTheConversation) {
  ScreenCapture cap;
  cap.setGrabber([] { return QImage(); });
  Host host;
  int sent = 0;
  EXPECT_FALSE(cap.capture(host, 2, [&](const QImage&) { ++sent; }));
  EXPECT_FALSE(cap.captureOpen());
  ASSERT_EQ(host.lines.size(), 1);
  EXPECT_TRUE(host.lines[0].contains(QStringLiteral("截屏失败：") + ScreenCapture::grabFailureReason().toHtmlEscaped()))
      << host.lines[0].toStdString();
  EXPECT_FALSE(ScreenCapture::grabFailureReason().isEmpty());
  // A picture later works as before: the failure left nothing behind.
  cap.setGrabber(testScreen);
  ASSERT_TRUE(cap.capture(host, 2, [&](const QImage&) { ++sent; }));
  EXPECT_EQ(host.lines.size(), 1);
  QTest::keyClick(cap.form(), Qt::Key_Escape);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(cap.captureOpen());
  EXPECT_EQ(sent, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
