/*
 * Slides a small notice up at the lower right of the screen, lets it stand and slides it down
 * again. phase_ and two timers drive it: slide_ calls step() while the popup moves, and stay_
 * fires once when it has stood long enough. ShowPopup may come in any phase and starts the rise
 * anew; closePopup ends the cycle from any phase. Presses on the text or the close mark arrive
 * through eventFilter, left clicks elsewhere through mousePressEvent.
 */
#include "client/app/msg_form.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "client/app/artwork.h"
#include "client/core/colorize.h"

namespace mirelo::client {
namespace {

// The frame colour, hex DAAD52 as a Windows colour.
const QColor kFrame = QColor::fromRgb(rgbFromColorRef(0xDAAD52));

}  // namespace

TMsgForm::TMsgForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("TMsgForm");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(183, 125);
  background_ = art::popupBackground();

  Icon = new QLabel(this);
  Icon->setPixmap(art::popupIcon().scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  Icon->setGeometry(7, 2, 20, 20);
  Title = new QLabel(this);
  Title->setObjectName("Title");
  Title->setTextFormat(Qt::PlainText);
  QFont bold = Title->font();
  bold.setBold(true);
  Title->setFont(bold);
  Title->setGeometry(31, 2, 130, 20);
  CloseImage = new QLabel(this);
  CloseImage->setObjectName("CloseImage");
  CloseImage->setPixmap(art::popupClose());
  CloseImage->setGeometry(166, 6, 12, 12);
  CloseImage->setCursor(Qt::PointingHandCursor);
  Message = new QLabel(this);
  Message->setObjectName("Message");
  Message->setTextFormat(Qt::PlainText);  // names come from the server
  Message->setWordWrap(true);
  Message->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  QFont underlined = Message->font();
  underlined.setUnderline(true);
  Message->setFont(underlined);
  Message->setStyleSheet(QStringLiteral("color: #1B4F8A;"));
  Message->setGeometry(10, 44, 164, 56);
  Message->setCursor(Qt::PointingHandCursor);
  Message->installEventFilter(this);
  CloseImage->installEventFilter(this);

  slide_.setInterval(kStepMs);
  connect(&slide_, &QTimer::timeout, this, &TMsgForm::step);
  stay_.setSingleShot(true);
  connect(&stay_, &QTimer::timeout, this, [this] {
    phase_ = Phase::Falling;
    slide_.start();
  });
  // QRect::right() and bottom() give the last pixel inside the area, hence the + 1. With a work
  // area of 1920 x 1040 at the origin, x becomes 1920 - 3 - 183 = 1734.
  const QRect w = workArea();
  move(w.right() + 1 - 3 - width(), w.bottom() + 1 + 1000);
}

QRect TMsgForm::workArea() const {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

void TMsgForm::setBackground(const QImage& image) {
  background_ = image.isNull() ? art::popupBackground() : image;
  update();
}

void TMsgForm::ShowPopup(const QString& title, const QString& text, std::int32_t userId, int closingMode,
                         std::function<void()> open) {
  sender_ = userId;
  open_ = std::move(open);
  closingMode_ = closingMode;
  Title->setText(title);
  Message->setText(text);
  const QRect w = workArea();
  // A popup already in view keeps its height, so new text does not make it jump down; a hidden
  // one, parked 1000 px below, is brought up to the edge first.
  const int bottom = w.bottom() + 1;
  // Right edge 3 px left of the work area's; from no lower than 10 px below its bottom.
  move(w.right() + 1 - 3 - width(), std::min(y(), bottom + 10));
  // The stay of an earlier popup may still be running and would pull the new text down too soon.
  stay_.stop();
  phase_ = Phase::Rising;
  if (!isVisible()) show();  // WA_ShowWithoutActivating: the focus stays where it is
  raise();
  slide_.start();
}

void TMsgForm::step() {
  const int bottom = workArea().bottom() + 1;
  if (phase_ == Phase::Rising) {
    // With bottom at 1040 the rise from y 1050 to 915 takes nine steps of 15 px, and the tenth
    // tick stops it. The stay is timed from here, so the slide does not shorten it.
    if (y() + height() <= bottom) {
      slide_.stop();
      phase_ = Phase::Up;
      if (closingMode_ == 1) stay_.start(staySeconds_ * 1000);
      return;
    }
    move(x(), std::max(y() - kStepPx, bottom - height()));
  } else if (phase_ == Phase::Falling) {
    if (y() >= bottom) {
      closePopup();
      return;
    }
    move(x(), y() + kStepPx);
  } else {
    slide_.stop();
  }
}

void TMsgForm::closePopup() {
  slide_.stop();
  stay_.stop();
  phase_ = Phase::Hidden;
  hide();
  move(x(), workArea().bottom() + 1 + 1000);
}

void TMsgForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!background_.isNull()) p.drawImage(rect(), background_);
  p.setPen(kFrame);
  p.setBrush(Qt::NoBrush);
  // drawRect with a one pixel pen reaches one pixel past the rectangle's width and height; without
  // the -1 the right and bottom lines would fall outside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TMsgForm::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) closePopup();
}

bool TMsgForm::eventFilter(QObject* o, QEvent* e) {
  if (e->type() != QEvent::MouseButtonPress) return QWidget::eventFilter(o, e);
  if (o == Message && sender_ != 0 && (!ownUserId || ownUserId() != sender_)) {
    const std::int32_t who = sender_;
    closePopup();
    if (openConversation) openConversation(who);
    return true;
  }
  if (o == Message && sender_ == 0 && open_) {
    // Moved out before the call, since the callback may show another popup and so replace open_
    // while it is still running.
    const auto open = std::move(open_);
    open_ = nullptr;
    closePopup();
    open();
    return true;
  }
  closePopup();
  return true;
}

}  // namespace mirelo::client
