#include "client/media/av_settings.h"

#include "client/core/settings_store.h"

namespace mirelo::client {

namespace {
const QString kVideo = QStringLiteral("VideoDevice");
const QString kMic = QStringLiteral("MicDevice");
const QString kSpeaker = QStringLiteral("SpeakerDevice");

int readOrZero(SettingsStore& s, const QString& name) {
  const auto v = s.read(kAVSettingsKey, name);
  bool ok = false;
  const int n = v ? v->toInt(&ok) : 0;
  if (!v || !ok) {
    s.write(kAVSettingsKey, name, 0);
    return 0;
  }
  return n;
}
}  // namespace

bool avSettingsExist(const SettingsStore& store) {
  // A key without values does not survive in an INI tree, so the marker value says it exists.
  return !store.names(kAVSettingsKey).isEmpty();
}

AVDevices readAVSettings(SettingsStore& store) {
  AVDevices d;
  d.video = readOrZero(store, kVideo);
  d.mic = readOrZero(store, kMic);
  d.speaker = readOrZero(store, kSpeaker);
  return d;
}

void writeAVSettings(SettingsStore& store, int video, int mic, int speaker) {
  if (video >= 0) store.write(kAVSettingsKey, kVideo, video);
  if (mic >= 0) store.write(kAVSettingsKey, kMic, mic);
  if (speaker >= 0) store.write(kAVSettingsKey, kSpeaker, speaker);
  // The key exists even when no list had a selection (no devices at all).
  if (store.names(kAVSettingsKey).isEmpty()) store.write(kAVSettingsKey, QStringLiteral("Saved"), 1);
  store.sync();
}

}  // namespace mirelo::client
