// The selection of the screen capture window: the mode (nothing, selecting with the left button
// held, selection made), the rectangle as the mouse drew it, moving a finished selection within
// the screen, cancelling, the texts of the information panel and where that panel goes so that it
// never stays under the pointer. No widgets: the window feeds it the mouse and keys.
//
// Threading: main thread.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

namespace mirelo::client {

class CaptureSelection {
 public:
  enum Mode { Nothing = 0, Selecting = 1, Selected = 2 };

  explicit CaptureSelection(QSize screen) : screen_(screen) {}

  Mode mode() const { return mode_; }
  bool held() const { return held_; }
  bool drawn() const { return drawn_; }
  // As drawn (right/bottom may be left of/above left/top); -1 everywhere when there is none.
  int left() const { return left_; }
  int top() const { return top_; }
  int right() const { return right_; }
  int bottom() const { return bottom_; }
  // The selection ordered so that left ≤ right and top ≤ bottom, clipped to the screen.
  QRect rect() const;
  bool inside(QPoint p) const;
  // A selection exists and has a size: only such a one is sent.
  bool canSend() const;

  QString actionInfo() const { return action_; }
  QString cancelInfo() const { return cancel_; }

  void leftDown(QPoint p);
  void leftUp();
  // Returns true when the drawn selection changed.
  bool moveTo(QPoint p);
  // Right button or Esc: removes a selection; returns true when there was none (the window
  // closes).
  bool cancel();
  // After sending.
  void reset();

  // Where the information panel goes when the pointer is at `p`: away from it, to the left edge
  // (8) or, when it is there already, to the right edge. Unchanged when the pointer is elsewhere.
  static QPoint panelPosition(const QRect& panel, QPoint p, int screenWidth);

 private:
  void labelsIdle();
  QSize screen_;
  Mode mode_ = Nothing;
  bool held_ = false;
  bool drawn_ = false;
  int left_ = -1, top_ = -1, right_ = -1, bottom_ = -1;
  QPoint last_;
  QString action_ = QStringLiteral("按住鼠标左键不放选择截取范围");
  QString cancel_ = QStringLiteral("按鼠标右键退出");
};

}  // namespace mirelo::client
