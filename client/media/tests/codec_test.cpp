// The media pieces without devices or network: the GSM format record, GSM sound keeping its pitch,
// video chunking and reassembly with loss and reordering, picture quality through the codec, and
// the frames-per-second label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "client/media/frame_source.h"
#include "client/media/gsm_audio.h"
#include "protocol/records.h"
#include "client/media/sound_io.h"
#include "client/media/tests/measure.h"
#include "client/media/video_codec.h"
#include "protocol/framing.h"

using namespace mirelo;
using namespace mirelo::client;
using namespace mirelo::test;

namespace {

// The format record a sound channel announces (WAVE_FORMAT_GSM610, 11025 Hz).
TEST(MediaRecords, GsmFormatBytes) {
  const auto f = AudioFormat::bytes();
  EXPECT_EQ(f[0], 49);
  EXPECT_EQ(f[4] | f[5] << 8, 11025);
  EXPECT_EQ(f[8] | f[9] << 8, 2239);
  EXPECT_EQ(f[12], 65);
  EXPECT_EQ(f[16], 2);
  EXPECT_EQ(f[18] | f[19] << 8, 320);
}

// Tones of speech frequencies through the GSM encoder and decoder keep their pitch; packets hold
// whole 65-byte blocks and never more than 160 bytes.
TEST(GsmSound, SineKeepsItsFrequencyAndPacketsHoldWholeBlocks) {
  for (double hz : {300.0, 440.0, 1000.0, 2000.0}) {
    GsmEncoder enc;
    GsmDecoder dec;
    const auto pcm = sine(hz, 11025, 2.0, 8000);
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < pcm.size(); i += 441) {  // 40 ms pieces, as a device delivers them
      const auto n = std::min<std::size_t>(441, pcm.size() - i);
      for (const auto& p : enc.push(std::span(pcm).subspan(i, n))) {
        ASSERT_EQ(p.size(), 130u);
        ASSERT_LE(p.size(), kMaxSoundBytes);
        const auto d = dec.decode(p);
        ASSERT_EQ(d.size(), 640u);
        out.insert(out.end(), d.begin(), d.end());
      }
    }
    ASSERT_GT(out.size(), 11025u);
    const double measured = dominantFrequency(std::span(out).subspan(1000), 11025);
    std::printf("[measure] GSM 6.10 sine %.0f Hz -> %.1f Hz (%zu samples)\n", hz, measured, out.size());
    EXPECT_NEAR(measured, hz, hz * 0.02) << hz;
  }
  // A partial block is not decoded; garbage of block length decodes without harm.
  GsmDecoder dec;
  std::vector<std::uint8_t> junk(64, 0xFF);
  EXPECT_TRUE(dec.decode(junk).empty());
  junk.resize(65);
  EXPECT_EQ(dec.decode(junk).size(), 320u);
}

TEST(SoundConversion, ResamplingKeepsPitch) {
  const auto pcm = sine(500, 48000, 1.0, 8000);
  const auto down = resampleMono(pcm, 48000, 11025);
  EXPECT_NEAR(static_cast<double>(down.size()), 11025, 2);
  EXPECT_NEAR(dominantFrequency(down, 11025), 500, 10);
}

// How many chunks a compressed frame of a given size makes, and what the last one holds.
TEST(VideoChunks, SizesAroundTheChunkAndBufferLimits) {
  struct Case {
    std::size_t size, chunks, last;
  } cases[] = {{1, 1, 1}, {459, 1, 459}, {460, 1, 460}, {461, 2, 1}, {920, 2, 460}, {8179, 18, 359}, {8180, 0, 0},
               {9000, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(c.size, 7);
    const auto chunks = chunkFrame(frame, 2, 1, 5, true);
    ASSERT_EQ(chunks.size(), c.chunks) << c.size;
    if (chunks.empty()) continue;
    EXPECT_EQ(chunks.back().ChunkSize, static_cast<std::int32_t>(c.last)) << c.size;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].ChunkIndex, static_cast<std::int32_t>(i + 1));
      EXPECT_EQ(chunks[i].ChunkCount, static_cast<std::int32_t>(c.chunks));
      EXPECT_EQ(chunks[i].FrameSize, static_cast<std::int32_t>(c.size));
    }
  }
}

TEST(VideoChunks, ReassemblyDropsFramesWithLostReorderedOrForeignChunks) {
  std::mt19937 rng(3);
  auto frameOf = [&](std::size_t n) {
    std::vector<std::uint8_t> f(n);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    return f;
  };
  FrameAssembler as;
  const auto f1 = frameOf(2000), f2 = frameOf(1500), f3 = frameOf(700);
  auto c1 = chunkFrame(f1, 2, 1, 1, false), c2 = chunkFrame(f2, 2, 1, 2, false), c3 = chunkFrame(f3, 2, 1, 3, false);

  // In order: whole.
  std::optional<std::vector<std::uint8_t>> whole;
  for (const auto& c : c1) whole = as.add(c);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, f1);

  // A lost middle chunk: every later chunk mismatches; the next frame starts cleanly.
  for (std::size_t i = 0; i < c2.size(); ++i) {
    if (i != 1) {
      EXPECT_FALSE(as.add(c2[i]));
    }
  }
  for (std::size_t i = 0; i < c3.size(); ++i) whole = as.add(c3[i]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, f3);

  // Two chunks swapped: the frame is lost.
  std::swap(c1[1], c1[2]);
  whole.reset();
  for (const auto& c : c1) whole = as.add(c);
  EXPECT_FALSE(whole);

  // A chunk of another frame in the middle.
  c1 = chunkFrame(f1, 2, 1, 1, false);
  EXPECT_FALSE(as.add(c1[0]));
  EXPECT_FALSE(as.add(c2[1]));
  // A stray chunk drops only itself: frame 1 goes on and completes.
  whole.reset();
  for (std::size_t i = 1; i < c1.size(); ++i) whole = as.add(c1[i]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, f1);
  // A chunk that claims more than a chunk holds, or would overflow the buffer, is dropped.
  TVideoData big = c1[0];
  big.ChunkSize = 5000;
  EXPECT_FALSE(as.add(big));
  TVideoData tail = c1[0];
  tail.ChunkIndex = 18;
  tail.ChunkCount = 18;
  EXPECT_FALSE(as.add(tail));
  EXPECT_GT(as.droppedChunks(), 0u);
}

// Synthetic camera frames through the encoder, chunking with loss and reordering, reassembly
// and decoding: the pictures that come out are close to those that went in.
TEST(VideoCodec, PicturesSurviveTheCodecAndTheChunkPath) {
  ASSERT_TRUE(videoCodecAvailable());
  VideoCompressor enc;
  ASSERT_TRUE(enc.open());
  VideoDecompressor dec;
  ASSERT_TRUE(dec.open(enc.settings(), enc.outputFormat()));
  FrameAssembler as;
  int keys = 0, shown = 0, lost = 0, clean = 0;
  bool tainted = false;
  double psnrSum = 0, psnrMin = 100;
  std::size_t bytes = 0, maxFrame = 0;
  for (int n = 0; n < 60; ++n) {
    const QImage in = SyntheticCamera::pattern(n);
    bool key = false;
    const auto frame = enc.compress(in, key);
    ASSERT_FALSE(frame.empty());
    ASSERT_LT(frame.size(), kAssemblyBuffer);
    if (n % 15 == 0) {
      EXPECT_TRUE(key) << n;
    }
    keys += key;
    bytes += frame.size();
    maxFrame = std::max(maxFrame, frame.size());
    auto chunks = chunkFrame(frame, 2, 1, n, key);
    // Two key frames are damaged: one loses a chunk, the other arrives with two chunks swapped.
    bool damaged = false;
    if ((n == 15 || n == 45) && chunks.size() > 1) {
      if (n == 15)
        chunks.erase(chunks.begin() + 1);
      else
        std::swap(chunks[0], chunks[1]);
      damaged = true;
    }
    std::optional<std::vector<std::uint8_t>> whole;
    for (const auto& c : chunks)
      if (auto w = as.add(c)) whole = w;
    if (!whole) {
      EXPECT_TRUE(damaged) << n;
      ++lost;
      tainted = true;  // its successors refer to a picture the decoder never saw
      continue;
    }
    EXPECT_FALSE(damaged) << n;
    const QImage out = dec.decompress(*whole);
    ASSERT_FALSE(out.isNull()) << n;
    ASSERT_EQ(out.size(), in.size());
    const double p = psnr(in, out);
    ++shown;
    if (key) tainted = false;
    if (!tainted) psnrMin = std::min(psnrMin, p), psnrSum += p, ++clean;
  }
  std::printf("[measure] video 160x120 MS-MPEG4v3: %d frames shown, %d lost to chunk damage, %d key frames, "
              "mean %.0f bytes/frame, largest %zu, clean frames %d: mean PSNR %.1f dB, worst %.1f dB\n",
              shown, lost, keys, double(bytes) / 60, maxFrame, clean, psnrSum / clean, psnrMin);
  EXPECT_GE(keys, 4);
  EXPECT_EQ(lost, 2);
  EXPECT_GE(clean, 30);
  EXPECT_GT(psnrMin, 30.0);
}

TEST(VideoCodec, UnknownHandlersAndAbsurdFormatsAreRefused) {
  VideoCompressor enc;
  ASSERT_TRUE(enc.open());
  VideoDecompressor dec;
  auto settings = enc.settings();
  std::memcpy(&settings[16], "xvid", 4);
  EXPECT_FALSE(dec.open(settings, enc.outputFormat()));
  std::memcpy(&settings[16], "DIV4", 4);
  EXPECT_TRUE(dec.open(settings, enc.outputFormat()));
  const auto huge = bitmapInfo(100000, 100000, 24, fourcc('D', 'I', 'V', '3'), 0);
  EXPECT_FALSE(dec.open(enc.settings(), huge));
  // Garbage decodes to nothing, without harm.
  ASSERT_TRUE(dec.open(enc.settings(), enc.outputFormat()));
  std::vector<std::uint8_t> junk(300, 0x5A);
  const QImage concealed = dec.decompress(junk);
  EXPECT_TRUE(concealed.isNull() || concealed.size() == QSize(kFrameWidth, kFrameHeight));
}

TEST(VideoRate, LabelCountsFixedBytesPerShownFrame) {
  struct Case {
    std::int64_t frames, elapsed;
    const char* text;
  } cases[] = {{2, 1001, "1FPS，1K/S"}, {8, 1000, "8FPS，3K/S"}, {16, 2000, "8FPS，3K/S"}, {1, 1500, "0FPS，1K/S"},
               {3, 1000, "3FPS，1K/S"}};
  for (const auto& c : cases)
    EXPECT_EQ(RateMeter::label(c.frames, c.frames * 460, c.elapsed).toStdString(), c.text) << c.frames;
  RateMeter m;
  m.restart(0);
  for (int i = 1; i <= 8; ++i) EXPECT_FALSE(m.frameShown(i * 125));
  const auto label = m.frameShown(1126);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->toStdString(), "7FPS，3K/S");
}

}  // namespace
