// The tray's logic: the icon animation (two image lists cycled every 400 ms) and TrayWaitingList,
// the conversation windows that received something while hidden, in order of arrival. The window
// draws the frames; this decides which list and which frame. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>

#include "client/core/conversation_window.h"

namespace mirelo::client {

class TrayAnimator : public QObject {
  Q_OBJECT
 public:
  enum class Animation { None, MsgAlert, MbList };  // ImgLstMsgAlert, ImgMbList
  static constexpr int kFrameMs = 400;

  explicit TrayAnimator(int frames = 4, QObject* parent = nullptr);

  void start(Animation a);
  void stop();
  bool animating() const { return animation_ != Animation::None; }
  Animation animation() const { return animation_; }
  int frame() const { return frame_; }

 signals:
  // A frame to show, or (animation None) the end of the animation: show the own state again.
  void frameChanged(Animation a, int frame);

 private:
  QTimer timer_;
  Animation animation_ = Animation::None;
  int frame_ = 0;
  int frames_;
};

class TrayWaitingList {
 public:
  // QueueForTray: nothing when the window is shown or already announced; otherwise it is
  // announced and appended. True when it was appended.
  bool QueueForTray(ConversationWindow* w);
  // Takes the oldest window still alive off the list (windows closed meanwhile are skipped).
  ConversationWindow* takeFirst();
  void remove(ConversationWindow* w);
  bool empty();
  std::size_t size();
  void clear() { list_.clear(); }

 private:
  void prune();
  std::deque<QPointer<ConversationWindow>> list_;
};

}  // namespace mirelo::client
