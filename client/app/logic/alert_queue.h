// The queue of presence alerts and its alert timer. Alerts wait until the one-shot timer fires
// (8 s after the first alert of a burst); then each one, in queue order, starts its sound and
// replaces the popup, so the popup ends up showing the last. Main thread only: the presence
// handler that fills the queue and the timer that empties it both run there.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

namespace mirelo::client {

// One alert (the 780-byte TAlertItem of the original, kept as fields).
struct TAlertItem {
  QString title;
  QString text;
  QString soundFile;         // a name inside SoundDir; empty = no sound
  int closingMode = 1;       // 1 = the popup slides away by itself
  std::int32_t userId = 0;   // the sender; 0 = none
};

class AlertQueue : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAlertDelayMs = 8000;

  explicit AlertQueue(QObject* parent = nullptr);

  // Queues the alert and starts the alert timer unless it already runs.
  void push(const TAlertItem& alert);
  // Logout: alerts of the last login are dropped.
  void clear();
  // The alert timer's handler: plays and shows every queued alert in order, then empties the queue.
  void AlertTimerTimer();

  std::size_t size() const { return items_.size(); }
  QTimer& timer() { return timer_; }

  // Where sounds and popups go (the controller plays sounds; the window shows popups).
  std::function<void(const QString& soundFile)> playSound;
  std::function<void(const TAlertItem& alert)> showPopup;

 private:
  std::vector<TAlertItem> items_;
  QTimer timer_;
};

}  // namespace mirelo::client
