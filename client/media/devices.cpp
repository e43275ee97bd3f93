/*
 * Answers from Qt Multimedia's current lists whether sound or a camera is present, and merges its
 * three change signals into one that names no device, so a listener has to ask the detect
 * functions again.
 */
#include "client/media/devices.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QMediaDevices>

namespace mirelo::client {

bool detectAudioDevice() {
  // A microphone or a loudspeaker alone is enough.
  return !QMediaDevices::audioOutputs().isEmpty() || !QMediaDevices::audioInputs().isEmpty();
}

bool detectVideoDevice() { return !QMediaDevices::videoInputs().isEmpty(); }

DeviceWatcher::DeviceWatcher(QObject* parent) : QObject(parent) {
  // The signals need an instance; as a child it lives as long as the watcher.
  auto* devices = new QMediaDevices(this);
  connect(devices, &QMediaDevices::videoInputsChanged, this, &DeviceWatcher::changed);
  connect(devices, &QMediaDevices::audioInputsChanged, this, &DeviceWatcher::changed);
  connect(devices, &QMediaDevices::audioOutputsChanged, this, &DeviceWatcher::changed);
}

}  // namespace mirelo::client
