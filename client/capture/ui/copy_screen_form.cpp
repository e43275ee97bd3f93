/*
 * Shows a frozen screen picture and turns mouse and key events into calls on the selection object,
 * which holds all selection state. After a call that may change that state, the handlers refresh
 * the panel texts and repaint. Sending cuts the rectangle out of the stored picture, closes the
 * window and then hands the piece to the callback.
 */
#include "client/capture/ui/copy_screen_form.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace mirelo::client {

// The panel must be declared before the labels in the class, as they take it as their parent
// during initialisation. The selection's bounds are the picture's size, so both share one
// coordinate system.
TCopyScreenForm::TCopyScreenForm(const QImage& screen, std::function<void(const QImage&)> send, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      screen_(screen.convertToFormat(QImage::Format_RGB32)),
      send_(std::move(send)),
      sel_(screen.size()),
      pnlInfo_(new QFrame(this)),
      lblRGB_(new QLabel(QStringLiteral("当前像素RGB值（255、255、255）"), pnlInfo_)),
      lblAction_(new QLabel(pnlInfo_)),
      lblCancel_(new QLabel(pnlInfo_)) {
  setObjectName(QStringLiteral("CopyScreenForm"));
  // close() therefore also disposes of the window, but by deferred deletion, so members remain
  // usable until control returns to the event loop.
  setAttribute(Qt::WA_DeleteOnClose);
  // Without tracking, moves would arrive only with a button held, and the colour readout and panel
  // would not follow the pointer.
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
  setFocusPolicy(Qt::StrongFocus);
  resize(screen_.size());
  pnlInfo_->setObjectName(QStringLiteral("PnlInfo"));
  pnlInfo_->setGeometry(8, 8, 249, 99);
  pnlInfo_->setAutoFillBackground(true);
  QPalette pal = pnlInfo_->palette();
  pal.setColor(QPalette::Window, QColor(0xF0, 0xFA, 0xFF));  // 16776176 as the panel always had it
  pnlInfo_->setPalette(pal);
  pnlInfo_->setFrameShape(QFrame::Box);
  pnlInfo_->setMouseTracking(true);
  pnlInfo_->setAttribute(Qt::WA_TransparentForMouseEvents);  // the pointer over it still reaches the picture
  auto* col = new QVBoxLayout(pnlInfo_);
  col->setContentsMargins(8, 6, 8, 6);
  col->addWidget(lblRGB_);
  col->addWidget(lblAction_);
  col->addWidget(lblCancel_);
  col->addWidget(new QLabel(QStringLiteral("按ESC键退出"), pnlInfo_));
  syncLabels();
}

void TCopyScreenForm::syncLabels() {
  lblAction_->setText(sel_.actionInfo());
  lblCancel_->setText(sel_.cancelInfo());
}

// Copies from the stored picture, not from the widget, so the inverted outline and the panel
// cannot get into it.
QImage TCopyScreenForm::selectedPicture() const {
  if (!sel_.canSend()) return {};
  return screen_.copy(sel_.rect());
}

void TCopyScreenForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The whole picture is redrawn first, which wipes the old outline; inverting over a leftover one
  // would cancel it out.
  p.drawImage(0, 0, screen_);
  if (sel_.mode() != CaptureSelection::Nothing && (sel_.drawn() || sel_.mode() == CaptureSelection::Selected)) {
    // Inverted pixels, two wide, as a pen in "not" mode draws them.
    p.setCompositionMode(QPainter::RasterOp_NotDestination);
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(sel_.rect());
  }
}

void TCopyScreenForm::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  const QPoint to = CaptureSelection::panelPosition(pnlInfo_->geometry(), pos, width());
  if (to != pnlInfo_->pos()) pnlInfo_->move(to);
  if (sel_.mode() == CaptureSelection::Selected) setCursor(sel_.inside(pos) ? Qt::SizeAllCursor : Qt::ArrowCursor);
  else setCursor(Qt::CrossCursor);
  if (sel_.moveTo(pos)) update();
  // During a drag the pointer can leave the window, and pixelColor needs a position within the
  // picture.
  if (screen_.valid(pos)) {
    const QColor c = screen_.pixelColor(pos);
    lblRGB_->setText(QStringLiteral("当前像素RGB值（%1、%2、%3）").arg(c.red()).arg(c.green()).arg(c.blue()));
  }
}

void TCopyScreenForm::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    cancel();
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  sel_.leftDown(e->position().toPoint());
  syncLabels();
  update();
}

void TCopyScreenForm::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  sel_.leftUp();
  syncLabels();
  update();
}

// Qt delivers the second press as this event instead of a press, so it does not reach leftDown.
// The first click inside a selection only starts and ends a move of no distance, leaving the
// rectangle intact for sending.
void TCopyScreenForm::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) SendScreenSelection();
}

void TCopyScreenForm::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Escape:
      cancel();
      return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      SendScreenSelection();  // consumed either way
      return;
    default:
      QWidget::keyPressEvent(e);
  }
}

void TCopyScreenForm::cancel() {
  // True means there was no selection to remove, so Esc or the right button first clears and, used
  // again, closes.
  if (sel_.cancel()) {
    close();
    return;
  }
  syncLabels();
  update();
}

void TCopyScreenForm::SendScreenSelection() {
  // A click without a drag selects nothing to send: the key waits for a rectangle with a size.
  if (!sel_.canSend()) return;
  // Taken before the reset, which clears the rectangle it is cut from.
  const QImage picture = selectedPicture();
  sel_.reset();
  close();
  // Runs last, when the capture window is already closed and no longer covers the screen.
  if (send_) send_(picture);
}

}  // namespace mirelo::client
