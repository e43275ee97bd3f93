// TCopyScreenForm: the screen capture window. Borderless, on top, over the whole screen, it shows
// the screen picture taken when it opened with a cross cursor; the user drags a rectangle with the
// left button, moves it by dragging inside it, and sends it with Space, Enter or a double click;
// the right button or Esc removes the selection, or closes the window when there is none. The
// information panel shows the colour under the pointer and the next step, and jumps away from the
// pointer. The selection is drawn inverted over the picture and is never part of what is sent.
//
// Threading: main thread.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

#include "client/capture/capture_selection.h"

class QFrame;
class QLabel;

namespace mirelo::client {

class TCopyScreenForm : public QWidget {
  Q_OBJECT
 public:
  // `send` receives the selected part of `screen`.
  TCopyScreenForm(const QImage& screen, std::function<void(const QImage&)> send, QWidget* parent = nullptr);

  const CaptureSelection& selection() const { return sel_; }
  QFrame* PnlInfo() const { return pnlInfo_; }
  QLabel* LblRGB() const { return lblRGB_; }
  QLabel* LblActionInfo() const { return lblAction_; }
  QLabel* LblCancelInfo() const { return lblCancel_; }
  // The selected part of the picture (what a send would hand on).
  QImage selectedPicture() const;
  void SendScreenSelection();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void cancel();
  void syncLabels();

  QImage screen_;
  std::function<void(const QImage&)> send_;
  CaptureSelection sel_;
  QFrame* pnlInfo_;
  QLabel* lblRGB_;
  QLabel* lblAction_;
  QLabel* lblCancel_;
};

}  // namespace mirelo::client
