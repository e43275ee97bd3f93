/*
 * Builds, shows and runs three small popup windows that change a conversation window: one inserts
 * a face picture at the caret, one sets the background and one sets the theme colour. An Open
 * function fills its kind's process-wide slot with a new picker, unless a visible one is there.
 * Mouse events turn into a cell or item number, and the choice goes out through the ChatPickerHost
 * before the picker closes. The host is reached through host(), which gives nullptr once the
 * conversation window is gone. Choices that need a system dialog close the picker first and run
 * from the event queue.
 */
#include "client/chat/ui/pickers.h"

#include <QApplication>
#include <QColorDialog>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextImageFormat>
#include <QTimerEvent>
#include <QUrl>

#include "client/chat/faces.h"
#include "client/chat/input_faces.h"

namespace mirelo::client {
namespace {

// QPointers, because the pickers free themselves: a slot turns null when its picker is deleted.
// Between close() and the deferred deletion it still holds the closed picker, which is why open()
// also asks for isVisible().
QPointer<TSelFaceForm> g_face;
QPointer<TSelBackForm> g_back;
QPointer<TSelColorForm> g_colour;

// Ten columns and seven rows of 30 pixels make 300 x 210; the two extra pixels in kGridSize leave
// room for the closing grid lines at x = 300 and y = 210.
constexpr int kCell = 30;
constexpr QSize kGridSize(302, 212);

// The grid drawn from the faces' stand-ins, for an installation without Pic/Faces.bmp.
QImage standInSheet() {
  QImage img(kGridSize, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setPen(QColor(0xDD, 0xE3, 0xEA));
  for (int c = 0; c <= 10; ++c) p.drawLine(c * kCell, 0, c * kCell, 7 * kCell);
  for (int r = 0; r <= 7; ++r) p.drawLine(0, r * kCell, 10 * kCell, r * kCell);
  for (int n = 1; n <= kFaceCount; ++n) p.drawImage(faceSpriteRect(n).topLeft(), faceInputImage(QImage(), n));
  return img;
}

}  // namespace

// The lowest byte is red: 0xDAAD52 gives red 0x52, green 0xAD and blue 0xDA. The top byte is
// ignored.
QColor colourFromTColor(std::int32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
// The inverse of colourFromTColor; alpha is dropped and the top byte stays 0.
std::int32_t tcolorFromColour(const QColor& c) { return c.red() | (c.green() << 8) | (c.blue() << 16); }

// ---------------------------------------------------------------------------------------------

PickerForm::PickerForm(ChatPickerHost& host, QWidget* button) : host_(&host), window_(host.pickerWindow()) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // The deletion is deferred to the event loop, so a handler that calls close() can still return
  // through its own object.
  setAttribute(Qt::WA_DeleteOnClose);
  // A picker belongs to its conversation window: it goes when the window goes.
  if (window_) connect(window_, &QObject::destroyed, this, &QWidget::close);
  // Where the window manager never activates a tool window there is no deactivation either: a
  // click anywhere else closes the picker just the same.
  qApp->installEventFilter(this);
  // The button is not used here because placing needs the final size, which the derived
  // constructors set before they call placeAbove().
  Q_UNUSED(button);
}

// Installed on the application, so it sees the events of all widgets. The type check comes before
// the cast because QWindows receive mouse presses too. The face hint is a window of its own, so a
// press on it also closes the picker.
bool PickerForm::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() != this)
    close();
  // The event is not consumed: the click that closes the picker still reaches what was clicked.
  return false;
}

PickerForm::~PickerForm() = default;

void PickerForm::placeAbove(QWidget* button, int height) {
  QPoint at;
  if (button) {
    // With the button at (500, 600) on the screen and a height of 212, the picker goes to (504,
    // 391) and its last three rows overlap the button's top.
    const QPoint g = button->mapToGlobal(QPoint(0, 0));
    at = QPoint(g.x() + 4, g.y() - height + 3);
  } else if (window_) {
    // Without a button the picker is centred on the conversation window; this reads width(), so
    // the size must be set by now. With neither, it goes to (0, 0).
    at = window_->geometry().center() - QPoint(width() / 2, height / 2);
  }
  move(at);
}

bool PickerForm::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate) close();
  return QWidget::event(e);
}

void PickerForm::focusInput() {
  ChatPickerHost* h = host();
  if (!h) return;
  if (QTextEdit* box = h->inputBox()) {
    // Activation comes before the focus, since a widget has keyboard focus only in the active
    // window. It can also deactivate the picker and so close it; the callers close it afterwards
    // in either case.
    if (QWidget* w = h->pickerWindow()) w->activateWindow();
    box->setFocus(Qt::OtherFocusReason);
  }
}

// ---------------------------------------------------------------------------------------------

TSelFaceForm::TSelFaceForm(ChatPickerHost& host, QWidget* button) : PickerForm(host, button) {
  // The path is plain concatenation, so appDir() has to end with a separator.
  sheet_ = QImage(host.appDir() + QStringLiteral("Pic/Faces.bmp"));
  if (sheet_.isNull() || sheet_.width() < 10 * kCell || sheet_.height() < 7 * kCell) sheet_ = standInSheet();
  // Must precede placeAbove(), which is given height().
  setFixedSize(kGridSize);
  // Without tracking, moves arrive only while a button is held and hovering would show nothing.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  placeAbove(button, height());
}

// The hint has no parent, so Qt would not delete it along with the picker.
TSelFaceForm::~TSelFaceForm() { delete hint_; }

int TSelFaceForm::cellAt(QPoint pos) {
  // The right edge needs its own test: x = 300 would otherwise count as column 10, the first cell
  // of the next row. Points below the last face are caught by the kFaceCount test instead.
  if (pos.x() < 0 || pos.y() < 0 || pos.x() >= 10 * kCell) return 0;
  // Numbers run row by row from 1: (65, 40) is column 2, row 1, so 1 * 10 + 2 + 1 = 13.
  const int n = (pos.y() / kCell) * 10 + pos.x() / kCell + 1;
  return n <= kFaceCount ? n : 0;
}

void TSelFaceForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The sheet is redrawn on each paint, so the XOR frame is applied once to fresh pixels and an
  // old frame disappears.
  p.drawImage(0, 0, sheet_);
  if (highlighted_ > 0) {
    const int col = (highlighted_ - 1) % 10, row = (highlighted_ - 1) / 10;
    // Yellow XORed over the grid, as the frame has always looked.
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    // On white the frame comes out blue: 0xFFFFFF ^ 0xFFFF00 = 0x0000FF.
    p.setPen(QColor(Qt::yellow));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(QPoint(col * kCell + 3, row * kCell + 3), QPoint(col * kCell + 29, row * kCell + 29)));
  }
}

void TSelFaceForm::mouseMoveEvent(QMouseEvent* e) {
  const int n = cellAt(e->position().toPoint());
  // Off the faces the last frame and hint stay as they are; work is done only when the pointer
  // enters another cell.
  if (n == 0 || n == highlighted_) return;
  const Face* f = faceByNumber(n);
  const QString text = QString::fromUtf8(f->name.data(), qsizetype(f->name.size())) + QLatin1Char(' ') +
                       QString::fromUtf8(f->code.data(), qsizetype(f->code.size()));
  if (!hint_) {
    hint_ = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    hint_->setAutoFillBackground(true);
    hint_->setBackgroundRole(QPalette::ToolTipBase);
    hint_->setForegroundRole(QPalette::ToolTipText);
    hint_->setContentsMargins(4, 0, 4, 0);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // If the label took the activation, the picker would get WindowDeactivate and close on the
    // first hover.
    hint_->setAttribute(Qt::WA_ShowWithoutActivating);
  }
  hint_->setText(text);
  const int col = (n - 1) % 10, row = (n - 1) / 10;
  // A top-level label is placed in screen coordinates, here at the lower right corner of the cell:
  // for face 13 and a picker at (500, 300) that is (590, 360). The 10 added pixels cover the two
  // 4-pixel margins and 2 to spare.
  hint_->setGeometry(x() + col * kCell + kCell, y() + row * kCell + kCell, hint_->fontMetrics().horizontalAdvance(text) + 10,
                     std::max(16, hint_->fontMetrics().height()));
  hint_->show();
  highlighted_ = n;
  update();
}

void TSelFaceForm::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (const int n = cellAt(e->position().toPoint())) pick(n);
}

void TSelFaceForm::pick(int n) {
  ChatPickerHost* h = host();
  QTextEdit* box = h ? h->inputBox() : nullptr;
  if (box) {
    QTextDocument* doc = box->document();
    // The window normally has its faces in the document already; a picked face must show either way.
    if (doc->resource(QTextDocument::ImageResource, QUrl(faceImageName(n))).isNull())
      registerFaceImages(doc, sheet_.copy(QRect(QPoint(0, 0), QSize(kFaceSheetWidth, kFaceSheetHeight))));
    // textCursor() returns a copy, so the box's own caret moves only with setTextCursor() below.
    QTextCursor c = box->textCursor();
    QTextImageFormat img;
    img.setName(faceImageName(n));
    img.setWidth(19);
    img.setHeight(19);
    img.setVerticalAlignment(QTextCharFormat::AlignMiddle);
    c.insertImage(img);  // replaces the selection; the caret ends after the picture
    box->setTextCursor(c);
    focusInput();
  }
  close();
}

// ---------------------------------------------------------------------------------------------

ItemPicker::ItemPicker(ChatPickerHost& host, QWidget* button, QSize size) : PickerForm(host, button) {
  setFixedSize(size);
  setMouseTracking(true);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  placeAbove(button, size.height());
}

void ItemPicker::addItem(QRect r, std::function<void(QPainter&, const QRect&)> paint, std::function<void()> action) {
  items_.push_back({r, std::move(paint), std::move(action)});
}

void ItemPicker::drawText(QPainter& p, const QRect& r, const QString& text) {
  p.setPen(QApplication::palette().color(QPalette::WindowText));
  p.drawText(r.adjusted(4, 4, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

// Where items overlap, the one added first wins; -1 means the point is on none.
int ItemPicker::itemAt(QPoint pt) const {
  for (int i = 0; i < itemCount(); ++i)
    if (items_[i].rect.contains(pt)) return i;
  return -1;
}

void ItemPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  for (int i = 0; i < itemCount(); ++i) {
    QRect r = items_[i].rect;
    // Only the drawing shifts, not the rectangle used for hit tests. The shifted item reaches the
    // right and bottom frame lines, so the frame is drawn after the items.
    if (i == hot_ && pressed_) r.translate(1, 1);
    items_[i].paint(p, r);
  }
  if (hot_ < 0) return;
  // A 1-pixel frame 2 pixels outside the item: raised on hover, sunken while pressed.
  const QRect f = items_[hot_].rect.adjusted(-2, -2, 1, 1);
  const ChatPickerHost* h = host();
  const QColor light(0xF5, 0xF5, 0xF5), theme = colourFromTColor(h ? h->themeColour() : kDefaultThemeColour);
  const QColor tl = pressed_ ? theme : light, br = pressed_ ? light : theme;
  p.setPen(tl);
  p.drawLine(f.topLeft(), f.topRight());
  p.drawLine(f.topLeft(), f.bottomLeft());
  p.setPen(br);
  p.drawLine(f.bottomLeft(), f.bottomRight());
  p.drawLine(f.topRight(), f.bottomRight());
}

void ItemPicker::mouseMoveEvent(QMouseEvent* e) {
  const int i = itemAt(e->position().toPoint());
  // In the gaps between items the last one stays hot. Dragging onto another item clears pressed_,
  // so a release there runs nothing.
  if (i < 0 || i == hot_) return;
  hot_ = i;
  pressed_ = false;
  check_.start(200, this);
  update();
}

void ItemPicker::mousePressEvent(QMouseEvent* e) {
  const int i = itemAt(e->position().toPoint());
  if (e->button() != Qt::LeftButton || i < 0) return;
  // Set here too, since a press can come without a move before it.
  hot_ = i;
  pressed_ = true;
  // While the button is down the frame must stay even if the pointer leaves the picker, so the
  // check pauses until the release.
  check_.stop();
  update();
}

void ItemPicker::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return;
  // State and timer are settled before activate(), whose action may close the picker; nothing is
  // touched after it.
  pressed_ = false;
  check_.start(200, this);
  update();
  const int i = itemAt(e->position().toPoint());
  if (i >= 0 && i == hot_) activate(i);
}

void ItemPicker::timerEvent(QTimerEvent* e) {
  if (e->timerId() != check_.timerId()) return QWidget::timerEvent(e);
  // Both sides are screen coordinates. The timer runs only while pressed_ is false, so resetting
  // hot_ is enough.
  if (!frameGeometry().contains(QCursor::pos())) {
    hot_ = -1;
    check_.stop();
    update();
  }
}

void ItemPicker::activate(int i) {
  if (i < 0 || i >= itemCount()) return;
  // The action may close (and so free) the picker: keep a copy.
  const std::function<void()> action = items_[i].action;
  action();
}

// ---------------------------------------------------------------------------------------------

QString TSelBackForm::presetPath(const QString& appDir, int n) {
  return appDir + QStringLiteral("Back/") + QString::number(n) + QStringLiteral(".jpg");
}

TSelBackForm::TSelBackForm(ChatPickerHost& host, QWidget* button) : ItemPicker(host, button, QSize(254, 198)) {
  const QPoint at[6] = {{5, 4}, {128, 4}, {5, 60}, {128, 60}, {5, 116}, {128, 116}};
  for (int n = 1; n <= 6; ++n) {
    const QImage thumb(QStringLiteral(":/mirelo/back/thumb%1.jpg").arg(n));
    // The thumbnail is captured by value and lives as long as the item; QImage shares its pixels,
    // so the copy is cheap.
    addItem(QRect(at[n - 1], QSize(120, 53)), [thumb](QPainter& p, const QRect& r) { p.drawImage(r.topLeft(), thumb); },
            [this, n] {
              // A bare host would name the constructor's parameter. this->host() calls the method,
              // which tests at click time whether the window still exists.
              if (ChatPickerHost* h = this->host()) {
                h->SetBackgroundImage(presetPath(h->appDir(), n));
                focusInput();
              }
              close();
            });
  }
  addItem(QRect(6, 172, 119, 20), [](QPainter& p, const QRect& r) { drawText(p, r, QStringLiteral("取消聊天场景")); },
          [this] {
            if (ChatPickerHost* h = this->host()) {
              h->SetBackgroundImage(QString());
              focusInput();
            }
            close();
          });
  addItem(QRect(128, 172, 120, 20), [](QPainter& p, const QRect& r) { drawText(p, r, QStringLiteral("自定义聊天场景...")); },
          [this] { chooseOwnPicture(); });
}

void TSelBackForm::chooseOwnPicture() {
  // Fetched before close(), as the queued call below can no longer ask the picker.
  ChatPickerHost* h = host();
  close();  // the dialog takes the activation anyway
  if (!h) return;
  // The dialog runs once this picker is gone (its own event loop would free the picker under us).
  QPointer<QWidget> win = h->pickerWindow();
  // The context object is qApp because a call bound to the picker would be dropped when the picker
  // is deleted. The lambda therefore captures only h and win, and uses h only after win has proved
  // to be alive.
  QMetaObject::invokeMethod(
      qApp,
      [h, win] {
        if (!win) return;
        win->hide();
        const QString file = QFileDialog::getOpenFileName(nullptr, QStringLiteral("打开"), QString(),
                                                          QStringLiteral("图片文件 (*.jpg *.jpeg *.gif)"));
        if (!win) return;  // the window went away meanwhile
        win->show();
        // A cancelled dialog leaves the background alone, but the window has already been shown
        // again.
        if (file.isEmpty()) return;
        h->SetBackgroundImage(QFileInfo(file).absoluteFilePath());
        win->activateWindow();
        if (QTextEdit* box = h->inputBox()) box->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------

const std::int32_t TSelColorForm::kSwatches[12] = {0xD2D2D2, 0xEFD0C1, 0xD7B3C4, 0xD7C0A7, 0xE9B1D4, 0xA6DFAB,
                                                   0xA5D1FF, 0xA7C7DD, 0xA5C8CA, 0xE5A5DB, 0xBBCDA5, 0xA7A7DF};

TSelColorForm::TSelColorForm(ChatPickerHost& host, QWidget* button) : ItemPicker(host, button, QSize(191, 194)) {
  const int xs[3] = {4, 66, 128}, ys[4] = {4, 45, 86, 127};
  for (int i = 0; i < 12; ++i) {
    const std::int32_t c = kSwatches[i];
    // Column i % 3, row i / 3: swatch 7 sits at xs[1], ys[2], which is (66, 86).
    addItem(QRect(xs[i % 3], ys[i / 3], 58, 37), [c](QPainter& p, const QRect& r) { p.fillRect(r, colourFromTColor(c)); },
            [this, c] { choose(c); });
  }
  addItem(QRect(4, 168, 84, 20), [](QPainter& p, const QRect& r) { drawText(p, r, QStringLiteral("更多颜色...")); },
          [this] { moreColours(); });
  addItem(QRect(93, 168, 93, 20), [](QPainter& p, const QRect& r) { drawText(p, r, QStringLiteral("取消自定义颜色")); },
          [this] {
            if (ChatPickerHost* h = this->host()) {
              h->ApplyColorScheme(kDefaultThemeColour);
              h->storeCustomColour(QString());
            }
            close();
          });
}

void TSelColorForm::choose(std::int32_t c) {
  if (ChatPickerHost* h = this->host()) {
    h->ApplyColorScheme(c);
    // Stored as the TColor in decimal: 0xD2D2D2 becomes "13816530".
    h->storeCustomColour(QString::number(c));
  }
  close();
}

void TSelColorForm::moreColours() {
  ChatPickerHost* h = host();
  close();
  if (!h) return;
  QPointer<QWidget> win = h->pickerWindow();
  QMetaObject::invokeMethod(
      qApp,
      [h, win] {
        if (!win) return;
        // Starts from the current theme colour, read when the queued call runs.
        QColorDialog dlg(colourFromTColor(h->themeColour()));
        dlg.setWindowTitle(QStringLiteral("颜色"));
        win->hide();
        const bool ok = dlg.exec() == QDialog::Accepted;
        if (!win) return;
        win->show();
        if (!ok) return;
        const std::int32_t c = tcolorFromColour(dlg.selectedColor());
        h->ApplyColorScheme(c);
        h->storeCustomColour(QString::number(c));
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------

TSelFaceForm* openFacePicker() { return g_face.data(); }
TSelBackForm* openBackgroundPicker() { return g_back.data(); }
TSelColorForm* openColourPicker() { return g_colour.data(); }

namespace {
template <class T>
void open(QPointer<T>& slot, ChatPickerHost& host, QWidget* button) {
  // One of each kind: the open one stays with its own window. One already closed (its deletion
  // still pending) no longer counts.
  if (slot && slot->isVisible()) return;
  // A closed picker still in the slot is only forgotten here; it deletes itself.
  slot = new T(host, button);
  slot->show();
  slot->raise();
  // The picker has to become active first, or there would be no deactivation to close it.
  slot->activateWindow();
}
}  // namespace

void OpenFacePicker(ChatPickerHost& host, QWidget* button) { open(g_face, host, button); }
void OpenBackgroundPicker(ChatPickerHost& host, QWidget* button) { open(g_back, host, button); }
void OpenColourPicker(ChatPickerHost& host, QWidget* button) { open(g_colour, host, button); }

}  // namespace mirelo::client
