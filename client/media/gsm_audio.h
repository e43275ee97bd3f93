// Sound in its conversation format: GSM 6.10 in its WAVE framing (format tag 49), 11 025 Hz mono,
// blocks of 65 bytes holding 320 samples. The encoder turns 16-bit samples into packets of whole
// blocks (at most 160 sound bytes, so two blocks); the decoder turns a packet back into samples.
//
// Threading: an encoder or decoder is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

struct gsm_state;

namespace mirelo::client {

// AudioFormat: the 20-byte WAVEFORMATEX with its two extra bytes (samples per block).
struct AudioFormat {
  static constexpr std::uint16_t kFormatTag = 49;
  static constexpr std::uint16_t kChannels = 1;
  static constexpr std::uint32_t kSampleRate = 11025;
  static constexpr std::uint32_t kAvgBytesPerSec = 2239;
  static constexpr std::uint16_t kBlockAlign = 65;
  static constexpr std::uint16_t kBitsPerSample = 0;
  static constexpr std::uint16_t kExtraSize = 2;
  static constexpr std::uint16_t kSamplesPerBlock = 320;
  static std::array<std::uint8_t, 20> bytes();
};

// The largest sound payload of one packet, and what a packet holds: whole blocks.
inline constexpr std::size_t kMaxSoundBytes = 160;
inline constexpr std::size_t kBlocksPerPacket = kMaxSoundBytes / AudioFormat::kBlockAlign;  // 2

class GsmEncoder {
 public:
  GsmEncoder();
  ~GsmEncoder();
  GsmEncoder(const GsmEncoder&) = delete;
  GsmEncoder& operator=(const GsmEncoder&) = delete;

  // Takes samples; returns the packets that are complete (each kBlocksPerPacket blocks).
  std::vector<std::vector<std::uint8_t>> push(std::span<const std::int16_t> samples);
  // One 65-byte block from exactly 320 samples.
  std::array<std::uint8_t, 65> encodeBlock(std::span<const std::int16_t, 320> samples);

 private:
  gsm_state* g_;
  std::vector<std::int16_t> pending_;
  std::vector<std::uint8_t> packet_;
};

class GsmDecoder {
 public:
  GsmDecoder();
  ~GsmDecoder();
  GsmDecoder(const GsmDecoder&) = delete;
  GsmDecoder& operator=(const GsmDecoder&) = delete;

  // The samples of the whole blocks in `bytes` (a trailing partial block is ignored, as is a
  // block the decoder refuses).
  std::vector<std::int16_t> decode(std::span<const std::uint8_t> bytes);

 private:
  gsm_state* g_;
};

}  // namespace mirelo::client
