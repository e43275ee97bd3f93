// System-wide hot keys (Ctrl+Alt+<letter>) on X11: a passive key grab on the root window and a
// native event filter that turns the grabbed key presses into signals. Where the desktop is not
// X11 (Wayland, offscreen) or another program holds the key, registration fails with a log line
// and the program works without it. Main thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <vector>

namespace mirelo::client {

class GlobalHotKeys : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit GlobalHotKeys(QObject* parent = nullptr);
  ~GlobalHotKeys() override;

  // Grabs Ctrl+Alt+`letter` ('A'..'Z') system-wide under `id`. False (with a warning in the log
  // naming the key and the reason) when the desktop refuses or offers no X11.
  bool registerCtrlAlt(int id, char letter);
  // Releases every grab.
  void unregisterAll();

  // Why the last registration failed (empty after a success).
  QString lastError() const { return lastError_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  void activated(int id);

 private:
  struct Grab {
    int id;
    unsigned keycode;
  };
  std::vector<Grab> grabs_;
  QString lastError_;
  bool filterInstalled_ = false;
};

}  // namespace mirelo::client
