// AVSettingsKey: the devices the setup wizard saved ("<root>\AV": "VideoDevice", "MicDevice",
// "SpeakerDevice"). The key exists once the wizard has been completed; the conversations read
// it and write 0 for a missing value.
//
// Threading: main thread.
#pragma once

#include <QString>

namespace mirelo::client {

class SettingsStore;

struct AVDevices {
  int video = 0, mic = 0, speaker = 0;
};

inline const QString kAVSettingsKey = QStringLiteral("AV");

bool avSettingsExist(const SettingsStore& store);
// The saved devices; a missing value is written as 0.
AVDevices readAVSettings(SettingsStore& store);
// Writes the values whose list had a selection (index >= 0); creates the key.
void writeAVSettings(SettingsStore& store, int video, int mic, int speaker);

}  // namespace mirelo::client
