// The three appearance pickers a conversation window opens above its tool buttons: faces
// (TSelFaceForm), chat background (TSelBackForm) and theme colour (TSelColorForm). Each is a
// borderless stay-on-top tool window that closes when it loses activation (or when its window
// goes away) and frees itself; at most one of each kind exists in the process. They act on the
// conversation window only through ChatPickerHost. Open them with the functions of viewers.h;
// the classes are here for the tests and the screenshots.
//
// Threading: main thread only.
#pragma once

#include <QBasicTimer>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "client/chat/ui/viewers.h"

class QLabel;

namespace mirelo::client {

// TColor (0x00BBGGRR) and QColor.
QColor colourFromTColor(std::int32_t tcolor);
std::int32_t tcolorFromColour(const QColor& c);

inline constexpr std::int32_t kDefaultThemeColour = 0xDAAD52;

// What the three pickers share: the host, their place above the button, closing on deactivation.
class PickerForm : public QWidget {
  Q_OBJECT
 public:
  PickerForm(ChatPickerHost& host, QWidget* button);
  ~PickerForm() override;

 protected:
  // Left and top as the window, the input panel and the button add up: just above the button.
  void placeAbove(QWidget* button, int height);
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  // The host while its window lives; nullptr once it is gone.
  ChatPickerHost* host() const { return window_ ? host_ : nullptr; }
  void focusInput();

 private:
  ChatPickerHost* host_;
  QPointer<QWidget> window_;
};

// The face grid (302 x 212, 30-pixel cells): hover shows the face's hint and an XOR frame, a
// click inserts the face at the input box's caret.
class TSelFaceForm : public PickerForm {
  Q_OBJECT
 public:
  TSelFaceForm(ChatPickerHost& host, QWidget* button);
  ~TSelFaceForm() override;
  int highlighted() const { return highlighted_; }  // 0: none
  QLabel* hint() const { return hint_; }
  // The cell under (x, y) of the grid, 1..70, or 0.
  static int cellAt(QPoint pos);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void pick(int face);
  QImage sheet_;
  int highlighted_ = 0;
  QLabel* hint_ = nullptr;  // its own top-level window, released with the picker
};

// The background and colour pickers: items with a raised frame on hover, a sunken one while
// pressed, acting on release; a 200 ms check forgets the frame once the pointer has left.
class ItemPicker : public PickerForm {
  Q_OBJECT
 public:
  struct Item {
    QRect rect;
    std::function<void(QPainter&, const QRect&)> paint;
    std::function<void()> action;
  };
  ItemPicker(ChatPickerHost& host, QWidget* button, QSize size);
  int itemCount() const { return static_cast<int>(items_.size()); }
  QRect itemRect(int i) const { return items_.at(i).rect; }
  int highlighted() const { return hot_; }  // -1: none
  // Runs item i as a click on it would (tests).
  void activate(int i);

 protected:
  void addItem(QRect r, std::function<void(QPainter&, const QRect&)> paint, std::function<void()> action);
  static void drawText(QPainter& p, const QRect& r, const QString& text);
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  int itemAt(QPoint p) const;
  std::vector<Item> items_;
  int hot_ = -1;
  bool pressed_ = false;
  QBasicTimer check_;
};

class TSelBackForm : public ItemPicker {
  Q_OBJECT
 public:
  TSelBackForm(ChatPickerHost& host, QWidget* button);
  // The preset's file text: AppDir + "Back/<n>.jpg".
  static QString presetPath(const QString& appDir, int n);

 private:
  void chooseOwnPicture();
};

class TSelColorForm : public ItemPicker {
  Q_OBJECT
 public:
  TSelColorForm(ChatPickerHost& host, QWidget* button);
  // The twelve swatches, row by row (TColor values).
  static const std::int32_t kSwatches[12];

 private:
  void choose(std::int32_t tcolor);
  void moreColours();
};

// The open pickers (nullptr when none): one of each kind per process.
TSelFaceForm* openFacePicker();
TSelBackForm* openBackgroundPicker();
TSelColorForm* openColourPicker();

}  // namespace mirelo::client
