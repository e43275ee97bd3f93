// The real sound path through Qt Multimedia: a sine is GSM-encoded, queued on the speaker (a
// PulseAudio null sink), recorded again from the sink's monitor by the microphone side, encoded
// to packets and decoded. Runs under scripts/pulse-null.sh, which starts that sound server (ctest
// runs it so); without it the test fails.
#include <gtest/gtest.h>

#include <QMediaDevices>
#include <QTest>

#include "client/media/gsm_audio.h"
#include "client/media/sound_io.h"
#include "client/media/tests/measure.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

TEST(SoundDevices, SineThroughTheSpeakerAndBackFromItsMonitorKeepsItsFrequency) {
  // The sound server's device list arrives a moment after the first question. Without the
  // speaker and the microphone that records it this test cannot say anything: a failure.
  auto monitorIndex = [] {
    const auto ins = QMediaDevices::audioInputs();
    for (int i = 0; i < ins.size(); ++i)
      if (ins[i].id() == "mirelo_mic") return i;
    return -1;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !QMediaDevices::audioOutputs().isEmpty() && monitorIndex() >= 0; }, 5000))
      << "no speaker, or no microphone that records it (run through scripts/pulse-null.sh)";
  const auto outs = QMediaDevices::audioOutputs();
  const auto ins = QMediaDevices::audioInputs();
  const int monitor = monitorIndex();
  ASSERT_GE(monitor, 0);
  std::printf("[measure] devices: speaker \"%s\", microphone \"%s\"\n", outs[0].description().toUtf8().constData(),
              ins[monitor].description().toUtf8().constData());

  SoundOutput out;
  SoundInput in;
  ASSERT_TRUE(out.open(0));
  ASSERT_TRUE(in.open(monitor));
  GsmDecoder dec;
  std::vector<std::int16_t> heard;
  QObject::connect(&in, &SoundInput::packetReady, [&](const QByteArray& p) {
    ASSERT_LE(static_cast<std::size_t>(p.size()), kMaxSoundBytes);
    const auto s = dec.decode({reinterpret_cast<const std::uint8_t*>(p.constData()), static_cast<std::size_t>(p.size())});
    heard.insert(heard.end(), s.begin(), s.end());
  });
  GsmEncoder enc;
  const auto pcm = test::sine(700, 11025, 3.0, 12000);
  for (std::size_t i = 0; i < pcm.size(); i += 640) {
    for (const auto& p : enc.push(std::span(pcm).subspan(i, std::min<std::size_t>(640, pcm.size() - i))))
      out.play(p);
    QTest::qWait(50);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return heard.size() > 11025; }, 5000)) << heard.size();
  QTest::qWait(300);
  // The loudest second of what came back.
  std::size_t best = 0;
  double bestEnergy = -1;
  for (std::size_t s = 0; s + 11025 <= heard.size(); s += 1000) {
    double e = 0;
    for (std::size_t i = s; i < s + 11025; ++i) e += double(heard[i]) * heard[i];
    if (e > bestEnergy) bestEnergy = e, best = s;
  }
  const double f = test::dominantFrequency(std::span(heard).subspan(best, std::min<std::size_t>(11025, heard.size() - best)), 11025);
  std::printf("[measure] 700 Hz through GSM, the Qt Multimedia speaker, the null sink's monitor and GSM again: %.1f Hz "
              "(%zu samples recorded)\n", f, heard.size());
  EXPECT_NEAR(f, 700, 10);
  // A reset drops what was queued and the speaker goes on.
  out.reset();
  out.play(enc.push(std::span(pcm).subspan(0, 640)).at(0));
  EXPECT_TRUE(out.isOpen());
}

}  // namespace
