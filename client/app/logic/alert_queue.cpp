#include "client/app/logic/alert_queue.h"

namespace mirelo::client {

AlertQueue::AlertQueue(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(kAlertDelayMs);
  connect(&timer_, &QTimer::timeout, this, &AlertQueue::AlertTimerTimer);
}

void AlertQueue::push(const TAlertItem& alert) {
  items_.push_back(alert);
  // A burst is shown 8 s after its first alert; later alerts do not postpone it.
  if (!timer_.isActive()) timer_.start();
}

void AlertQueue::clear() {
  timer_.stop();
  items_.clear();
}

void AlertQueue::AlertTimerTimer() {
  timer_.stop();
  // Handlers may queue again (a popup that plays a sound never does, but be safe): take the batch.
  std::vector<TAlertItem> batch;
  batch.swap(items_);
  for (const TAlertItem& a : batch) {
    if (!a.soundFile.isEmpty() && playSound) playSound(a.soundFile);
    if (showPopup) showPopup(a);
  }
}

}  // namespace mirelo::client
