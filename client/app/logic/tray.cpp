/*
 * Steps the tray animation on a timer and announces each frame by signal. It also queues hidden
 * windows through weak pointers that turn null when a window is destroyed, so dead entries are
 * dropped before the queue answers.
 */
#include "client/app/logic/tray.h"

#include <algorithm>

namespace mirelo::client {

TrayAnimator::TrayAnimator(int frames, QObject* parent) : QObject(parent), frames_(std::max(1, frames)) {
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // With 4 frames the index runs 1, 2, 3, 0. The constructor's minimum of 1 keeps the modulo
    // from dividing by zero.
    frame_ = (frame_ + 1) % frames_;
    emit frameChanged(animation_, frame_);
  });
}

void TrayAnimator::start(Animation a) {
  if (a == Animation::None) {
    stop();
    return;
  }
  if (animation_ == a && timer_.isActive()) return;
  animation_ = a;
  frame_ = 0;
  timer_.start();
  emit frameChanged(animation_, frame_);
}

void TrayAnimator::stop() {
  const bool was = animating();
  timer_.stop();
  animation_ = Animation::None;
  frame_ = 0;
  // The state is reset before the signal, so a slot that asks animating() already gets false.
  if (was) emit frameChanged(Animation::None, 0);
}

bool TrayWaitingList::QueueForTray(ConversationWindow* w) {
  if (!w || w->isShown() || w->FAnnounced) return false;
  w->FAnnounced = true;
  list_.emplace_back(w);
  return true;
}

void TrayWaitingList::prune() {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [](const auto& p) { return p.isNull(); }), list_.end());
}

ConversationWindow* TrayWaitingList::takeFirst() {
  prune();
  if (list_.empty()) return nullptr;
  ConversationWindow* w = list_.front();
  list_.pop_front();
  return w;
}

void TrayWaitingList::remove(ConversationWindow* w) {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [w](const auto& p) { return p.isNull() || p == w; }),
              list_.end());
}

bool TrayWaitingList::empty() {
  prune();
  return list_.empty();
}

std::size_t TrayWaitingList::size() {
  prune();
  return list_.size();
}

}  // namespace mirelo::client
