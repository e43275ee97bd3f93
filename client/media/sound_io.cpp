/*
 * Carries speech between the sound devices and the GSM coder. Captured bytes are averaged to mono,
 * resampled to the conversation rate and pushed into the encoder, which yields the packets to
 * emit; received packets take the opposite path to the speaker. Each direction keeps the device
 * format chosen when it was opened, and its conversions depend on that format. The Qt source or
 * sink owns the stream that io_ points to, so the two are set and cleared together.
 */
#include "client/media/sound_io.h"

#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace mirelo::client {

namespace {

QAudioFormat conversationFormat() {
  QAudioFormat f;
  f.setSampleRate(static_cast<int>(AudioFormat::kSampleRate));
  f.setChannelCount(1);
  f.setSampleFormat(QAudioFormat::Int16);
  return f;
}

// The conversation format when the device takes it, else 16-bit at the device's own rate.
QAudioFormat formatFor(const QAudioDevice& d) {
  const QAudioFormat want = conversationFormat();
  if (d.isFormatSupported(want)) return want;
  // The device's own rate and channel count stay in this format, so the conversions read both from
  // it.
  QAudioFormat f = d.preferredFormat();
  f.setSampleFormat(QAudioFormat::Int16);
  if (!d.isFormatSupported(f)) f = d.preferredFormat();
  return f;
}

// Averages the channels of each frame. The int sum keeps loud stereo from wrapping: 30000 + 30000
// = 60000, halved to 30000.
std::vector<std::int16_t> toMono16(const QByteArray& bytes, const QAudioFormat& f) {
  const int ch = std::max(1, f.channelCount());
  std::vector<std::int16_t> out;
  if (f.sampleFormat() == QAudioFormat::Int16) {
    const auto* s = reinterpret_cast<const std::int16_t*>(bytes.constData());
    const qsizetype frames = bytes.size() / 2 / ch;
    out.resize(static_cast<std::size_t>(frames));
    for (qsizetype i = 0; i < frames; ++i) {
      int sum = 0;
      for (int c = 0; c < ch; ++c) sum += s[i * ch + c];
      out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(sum / ch);
    }
  } else if (f.sampleFormat() == QAudioFormat::Float) {
    const auto* s = reinterpret_cast<const float*>(bytes.constData());
    const qsizetype frames = bytes.size() / 4 / ch;
    out.resize(static_cast<std::size_t>(frames));
    for (qsizetype i = 0; i < frames; ++i) {
      float sum = 0;
      for (int c = 0; c < ch; ++c) sum += s[i * ch + c];
      // The clamp comes before scaling because float samples may exceed 1.0, which would not fit
      // 16 bits; 1.2 becomes 32767.
      out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(sum / ch, -1.0f, 1.0f) * 32767);
    }
  }
  return out;
}

// Copies each mono sample to every channel of its frame. Dividing by 32768 for float maps -32768
// to exactly -1.0 and keeps 32767 just below 1.0.
QByteArray fromMono16(std::span<const std::int16_t> s, const QAudioFormat& f) {
  const int ch = std::max(1, f.channelCount());
  QByteArray out;
  if (f.sampleFormat() == QAudioFormat::Float) {
    out.resize(static_cast<qsizetype>(s.size()) * ch * 4);
    auto* d = reinterpret_cast<float*>(out.data());
    for (std::size_t i = 0; i < s.size(); ++i)
      for (int c = 0; c < ch; ++c) d[i * ch + c] = s[i] / 32768.0f;
  } else {
    out.resize(static_cast<qsizetype>(s.size()) * ch * 2);
    auto* d = reinterpret_cast<std::int16_t*>(out.data());
    for (std::size_t i = 0; i < s.size(); ++i)
      for (int c = 0; c < ch; ++c) d[i * ch + c] = s[i];
  }
  return out;
}

// Both callers fetch the list anew, so an index is a position in the current list, not a lasting
// device identity. The fallback can be a null device, which the open methods check.
QAudioDevice pick(const QList<QAudioDevice>& list, const QAudioDevice& fallback, int index) {
  if (index >= 0 && index < list.size()) return list[index];
  return fallback;
}

}  // namespace

QStringList microphoneNames() {
  QStringList n;
  for (const auto& d : QMediaDevices::audioInputs()) n << d.description();
  return n;
}
QStringList speakerNames() {
  QStringList n;
  for (const auto& d : QMediaDevices::audioOutputs()) n << d.description();
  return n;
}
QAudioDevice microphoneAt(int index) {
  return pick(QMediaDevices::audioInputs(), QMediaDevices::defaultAudioInput(), index);
}
QAudioDevice speakerAt(int index) {
  return pick(QMediaDevices::audioOutputs(), QMediaDevices::defaultAudioOutput(), index);
}

std::vector<std::int16_t> resampleMono(std::span<const std::int16_t> in, int fromRate, int toRate) {
  if (fromRate == toRate || in.empty() || fromRate <= 0 || toRate <= 0) return {in.begin(), in.end()};
  // From 48000 to 11025 Hz, 48000 samples give 11025. Output 1 lies at input position 4.35, so it
  // mixes about 65% of in[4] with 35% of in[5].
  const std::size_t n = static_cast<std::size_t>(std::llround(double(in.size()) * toRate / fromRate));
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = double(i) * fromRate / toRate;
    const std::size_t a = std::min(static_cast<std::size_t>(pos), in.size() - 1);
    // At the end there is no right neighbour, so the last sample is blended with itself.
    const std::size_t b = std::min(a + 1, in.size() - 1);
    const double t = pos - double(a);
    out[i] = static_cast<std::int16_t>(std::lround(in[a] * (1 - t) + in[b] * t));
  }
  return out;
}

// ---- input ----

SoundInput::SoundInput(QObject* parent) : QObject(parent) {}
SoundInput::~SoundInput() { close(); }

bool SoundInput::open(int index) {
  close();
  const QAudioDevice dev = microphoneAt(index);
  if (dev.isNull()) return false;
  format_ = formatFor(dev);
  source_ = std::make_unique<QAudioSource>(dev, format_);
  // The duration is in microseconds: 100 ms here, against 500 ms for playback.
  source_->setBufferSize(format_.bytesForDuration(100000));
  source_->setVolume(volume_);
  io_ = source_->start();
  if (!io_ || source_->error() != QAudio::NoError) {
    // Dropping the source matters because isOpen() tests only source_.
    source_.reset();
    io_ = nullptr;
    return false;
  }
  connect(io_, &QIODevice::readyRead, this, &SoundInput::readAvailable);
  return true;
}

void SoundInput::close() {
  if (!source_) return;
  source_->stop();
  source_.reset();
  io_ = nullptr;
}

void SoundInput::setVolume(double v) {
  // The value is kept while closed, and open() applies it to the next source.
  volume_ = std::clamp(v, 0.0, 1.0);
  if (source_) source_->setVolume(volume_);
}

void SoundInput::readAvailable() {
  if (!io_) return;
  const QByteArray bytes = io_->readAll();
  if (bytes.isEmpty()) return;
  const auto mono = toMono16(bytes, format_);
  feedPcm(resampleMono(mono, format_.sampleRate(), static_cast<int>(AudioFormat::kSampleRate)));
}

void SoundInput::feedPcm(std::span<const std::int16_t> samples) {
  // The encoder holds samples until a packet is full, so one call may emit nothing or several
  // packets.
  for (auto& p : encoder_.push(samples))
    emit packetReady(QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size())));
}

// ---- output ----

SoundOutput::SoundOutput(QObject* parent) : QObject(parent) {}
SoundOutput::~SoundOutput() { close(); }

bool SoundOutput::open(int index) {
  close();
  device_ = speakerAt(index);
  if (device_.isNull()) return false;
  format_ = formatFor(device_);
  sink_ = std::make_unique<QAudioSink>(device_, format_);
  sink_->setBufferSize(format_.bytesForDuration(500000));
  sink_->setVolume(volume_);
  io_ = sink_->start();
  // Other errors, such as an underrun while nothing has been written yet, do not fail the open.
  if (!io_ || sink_->error() == QAudio::OpenError || sink_->error() == QAudio::FatalError) {
    sink_.reset();
    io_ = nullptr;
    return false;
  }
  return true;
}

void SoundOutput::close() {
  if (!sink_) return;
  sink_->stop();
  sink_.reset();
  io_ = nullptr;
}

void SoundOutput::setVolume(double v) {
  volume_ = std::clamp(v, 0.0, 1.0);
  if (sink_) sink_->setVolume(volume_);
}

// Counting and the tap come before the device check, so both work with no speaker open. A packet
// that decodes to nothing is not counted. For example, 130 bytes decode to 640 samples, which
// become 2560 on a 44100 Hz device.
void SoundOutput::play(std::span<const std::uint8_t> gsm) {
  const auto pcm = decoder_.decode(gsm);
  if (pcm.empty()) return;
  ++played_;
  if (pcmTap) pcmTap(pcm);
  if (!io_) return;
  const auto resampled = resampleMono(pcm, static_cast<int>(AudioFormat::kSampleRate), format_.sampleRate());
  io_->write(fromMono16(resampled, format_));
}

void SoundOutput::reset() {
  if (!sink_) return;
  // Stopping drops what is queued; a new start begins with an empty buffer.
  sink_->reset();
  // The restart may return a different stream, so io_ must be replaced; if it is null, play()
  // still decodes but writes nothing.
  io_ = sink_->start();
}

}  // namespace mirelo::client
