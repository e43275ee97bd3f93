// The popup notification TMsgForm: 183 x 125, frameless, always on top, a tool window that never
// takes the focus. ShowPopup slides it up from below the work area's bottom edge (15 px every
// 30 ms), keeps it up MsgTime seconds and slides it down again; a new ShowPopup replaces the text
// and restarts the cycle. A click on the text opens the sender's conversation. Main thread; the
// slide is a timer, never a loop.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

class QLabel;

namespace mirelo::client {

class TMsgForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kStepPx = 15;
  static constexpr int kStepMs = 30;
  enum class Phase { Hidden, Rising, Up, Falling };

  explicit TMsgForm(QWidget* parent = nullptr);

  // Shows `title` and `text`; `userId` is the sender (0 = none); closing mode 1 slides away by
  // itself after `stay seconds`, any other mode stays until clicked. `open`, when given, is what a
  // click on the text does for a popup without a sender (the waiting notices, where no tray is).
  void ShowPopup(const QString& title, const QString& text, std::int32_t userId, int closingMode,
                 std::function<void()> open = {});
  // Closes at once (moved far below the work area, invisible).
  void closePopup();

  void setStaySeconds(int s) { staySeconds_ = s > 0 ? s : 6; }
  // The background (SkinDir "pw.bmp", or the built-in one when that cannot be read).
  void setBackground(const QImage& image);

  // A click on the text of a popup whose sender is set and not the own user.
  std::function<void(std::int32_t userId)> openConversation;
  std::function<std::int32_t()> ownUserId;

  Phase phase() const { return phase_; }
  std::int32_t sender() const { return sender_; }
  QLabel* Title = nullptr;
  QLabel* Message = nullptr;
  QLabel* CloseImage = nullptr;
  QLabel* Icon = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void step();
  QRect workArea() const;

  QTimer slide_, stay_;
  Phase phase_ = Phase::Hidden;
  std::int32_t sender_ = 0;
  std::function<void()> open_;
  int closingMode_ = 1;
  int staySeconds_ = 6;
  QImage background_;
};

}  // namespace mirelo::client
