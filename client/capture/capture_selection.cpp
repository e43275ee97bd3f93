/*
 * Tracks a screen selection as a small state machine: a press starts it, moves stretch it, the
 * release finishes it, and a later press inside it drags it about. The corners stay in the order
 * they were drawn, so each reader sorts them first. Right and bottom are exclusive edges
 * throughout.
 */
#include "client/capture/capture_selection.h"

#include <algorithm>

namespace mirelo::client {

QRect CaptureSelection::rect() const {
  if (left_ < 0 && right_ < 0) return {};
  const int l = std::min(left_, right_), r = std::max(left_, right_);
  const int t = std::min(top_, bottom_), b = std::max(top_, bottom_);
  // QRect built from two points includes both, hence the -1: a drag from (300,200) to (100,50)
  // gives 100,50 with size 200x150, and a click without a drag gives width and height 0.
  return QRect(QPoint(l, t), QPoint(r - 1, b - 1)).intersected(QRect(QPoint(0, 0), screen_));
}

bool CaptureSelection::inside(QPoint p) const {
  if (mode_ == Nothing) return false;
  const int l = std::min(left_, right_), r = std::max(left_, right_);
  const int t = std::min(top_, bottom_), b = std::max(top_, bottom_);
  return p.x() >= l && p.x() < r && p.y() >= t && p.y() < b;
}

bool CaptureSelection::canSend() const {
  const QRect r = rect();
  return mode_ == Selected && r.width() > 0 && r.height() > 0;
}

void CaptureSelection::labelsIdle() {
  action_ = QStringLiteral("按住鼠标左键不放选择截取范围");
  cancel_ = QStringLiteral("按鼠标右键退出");
}

void CaptureSelection::leftDown(QPoint p) {
  if (mode_ == Selected && inside(p)) {
    held_ = true;
    last_ = p;
    return;
  }
  // Once a selection is finished, a press outside it is ignored; it has to be cancelled or reset
  // before a new one can start.
  if (mode_ != Nothing) return;
  drawn_ = false;
  left_ = right_ = p.x();
  top_ = bottom_ = p.y();
  held_ = true;
  mode_ = Selecting;
  action_ = QStringLiteral("松开鼠标左键以确定最终截取范围");
  cancel_ = QStringLiteral("按鼠标右键取消当前选区");
}

void CaptureSelection::leftUp() {
  held_ = false;
  if (mode_ == Selecting) {
    mode_ = Selected;
    action_ = QStringLiteral("按空格/回车/双击左键发送当前选区的图像");
    cancel_ = QStringLiteral("按鼠标右键取消当前选区");
  }
}

bool CaptureSelection::moveTo(QPoint p) {
  if (!held_) return false;
  if (mode_ == Selecting) {
    // Clamped to the full width, not width - 1, because the edge is exclusive; otherwise the last
    // column could not be selected.
    right_ = std::clamp(p.x(), 0, screen_.width());
    bottom_ = std::clamp(p.y(), 0, screen_.height());
    drawn_ = true;
    return true;
  }
  if (mode_ != Selected) return false;
  // Each axis on its own: a move that would leave the screen stops at the edge of that axis.
  const int dx = p.x() - last_.x(), dy = p.y() - last_.y();
  const int l = std::min(left_, right_), r = std::max(left_, right_);
  const int t = std::min(top_, bottom_), b = std::max(top_, bottom_);
  bool changed = false;
  if (dx != 0 && l + dx >= 0 && r + dx <= screen_.width()) {
    left_ += dx;
    right_ += dx;
    changed = true;
  }
  if (dy != 0 && t + dy >= 0 && b + dy <= screen_.height()) {
    top_ += dy;
    bottom_ += dy;
    changed = true;
  }
  // Updated even when an axis was blocked, so overshoot is not remembered: with left at 0, a move
  // from x 40 to 30 is refused, and going back to 40 shifts the selection right by 10.
  last_ = p;
  return changed;
}

bool CaptureSelection::cancel() {
  if (mode_ == Nothing) return true;
  reset();
  return false;
}

void CaptureSelection::reset() {
  mode_ = Nothing;
  held_ = drawn_ = false;
  left_ = top_ = right_ = bottom_ = -1;
  labelsIdle();
}

QPoint CaptureSelection::panelPosition(const QRect& panel, QPoint p, int screenWidth) {
  if (!panel.contains(p)) return panel.topLeft();
  if (panel.left() != 8) return QPoint(8, panel.top());
  return QPoint(screenWidth - panel.width() - 8, panel.top());
}

}  // namespace mirelo::client
