// What the machine offers for calls: whether a sound device and a camera are present, and a
// watcher that says when that changes. Main thread only (Qt Multimedia's device list).
#pragma once

#include <QObject>

namespace mirelo::client {

// Whether a sound device (input or output) or a camera is present.
bool detectAudioDevice();
bool detectVideoDevice();

// Emits changed() whenever Qt Multimedia reports a device added or removed.
class DeviceWatcher : public QObject {
  Q_OBJECT
 public:
  explicit DeviceWatcher(QObject* parent = nullptr);
 signals:
  void changed();
};

}  // namespace mirelo::client
