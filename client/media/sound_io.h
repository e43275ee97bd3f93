// The sound devices of a conversation through Qt Multimedia: SoundInput records from a
// microphone and hands out GSM packets of at most 160 sound bytes; SoundOutput queues received
// packets on a speaker, decoded. Both run at 11 025 Hz mono where the device allows it and
// convert from and to the device's own format otherwise.
//
// Threading: main thread (Qt Multimedia calls back on it).
#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "client/media/gsm_audio.h"

class QAudioSource;
class QAudioSink;
class QIODevice;

namespace mirelo::client {

// The sound devices by number, as the wizard lists them.
QStringList microphoneNames();
QStringList speakerNames();
QAudioDevice microphoneAt(int index);  // the default device when the index is out of range
QAudioDevice speakerAt(int index);

// Mono 16-bit samples from one rate to another (linear interpolation; enough for speech).
std::vector<std::int16_t> resampleMono(std::span<const std::int16_t> in, int fromRate, int toRate);

class SoundInput : public QObject {
  Q_OBJECT
 public:
  explicit SoundInput(QObject* parent = nullptr);
  ~SoundInput() override;
  // Opens the microphone `index`; false when it cannot record.
  bool open(int index);
  void close();
  bool isOpen() const { return source_ != nullptr; }
  void setVolume(double v);  // 0..1
  // Samples at 11 025 Hz mono as the microphone delivered them (the device path and tests).
  void feedPcm(std::span<const std::int16_t> samples);

 signals:
  // GSM bytes of one sound packet (whole blocks, at most 160 bytes).
  void packetReady(const QByteArray& sound);

 private:
  void readAvailable();
  std::unique_ptr<QAudioSource> source_;
  QIODevice* io_ = nullptr;
  QAudioFormat format_;
  GsmEncoder encoder_;
  double volume_ = 1.0;
};

class SoundOutput : public QObject {
  Q_OBJECT
 public:
  explicit SoundOutput(QObject* parent = nullptr);
  ~SoundOutput() override;
  bool open(int index);
  void close();
  bool isOpen() const { return sink_ != nullptr; }
  void setVolume(double v);
  // Queues the sound of one packet.
  void play(std::span<const std::uint8_t> gsm);
  // Discards what is queued (bounds the delay).
  void reset();
  // Every decoded piece, before it goes to the device (measurements and tests).
  std::function<void(std::span<const std::int16_t>)> pcmTap;
  std::uint64_t packetsPlayed() const { return played_; }

 private:
  std::unique_ptr<QAudioSink> sink_;
  QIODevice* io_ = nullptr;
  QAudioFormat format_;
  QAudioDevice device_;
  GsmDecoder decoder_;
  double volume_ = 1.0;
  std::uint64_t played_ = 0;
};

}  // namespace mirelo::client
