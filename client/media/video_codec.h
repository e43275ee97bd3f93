// Camera frames in their conversation form: 160 × 120 pictures compressed as one sequence with the
// MPEG-4 codec the handlers "div3"/"div4" name (Microsoft MPEG-4 version 3, through libavcodec),
// a key frame every 15 frames; compressed frames split into chunks of at most 460 bytes, and put
// together again on the receiving side, where a meter turns shown frames into the
// frames-per-second and data-rate label.
//
// Threading: a compressor or decompressor is used by one thread at a time (the compressor by the
// sending thread once the conversation runs); the chunk helpers are plain functions.
#pragma once

#include <QImage>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/records.h"

namespace mirelo::client {

// CaptureFormat: 160 × 120, 24-bit RGB, uncompressed.
inline constexpr int kFrameWidth = 160;
inline constexpr int kFrameHeight = 120;
// A compressed frame must stay below the receiver's assembly buffer.
inline constexpr std::size_t kAssemblyBuffer = 8180;

// The 40-byte bitmap header (and one zero colour entry) that describes a format.
std::array<std::uint8_t, 44> bitmapInfo(int width, int height, int bitCount, std::uint32_t compression,
                                        std::uint32_t sizeImage);
struct BitmapInfo {
  int width = 0, height = 0, bitCount = 0;
  std::uint32_t compression = 0;
};
BitmapInfo readBitmapInfo(std::span<const std::uint8_t, 44> bytes);
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 | std::uint32_t(std::uint8_t(c)) << 16 |
         std::uint32_t(std::uint8_t(d)) << 24;
}

// True when libavcodec of this program can encode and decode the codec (the start-up check).
bool videoCodecAvailable();

class VideoCompressor {
 public:
  VideoCompressor();
  ~VideoCompressor();
  // OpenVideoCompressor: handler "div4", else "div3"; false when neither can be opened.
  bool open();
  bool isOpen() const;
  void close();
  // The 64-byte settings block (size 64, flags valid, type "vidc", the handler, key frame every
  // 15, data rate 780, quality 10000).
  const std::array<std::uint8_t, 64>& settings() const { return settings_; }
  // The compressed output format for CaptureFormat (44 bytes).
  const std::array<std::uint8_t, 44>& outputFormat() const { return format_; }
  // Compresses the next frame of the sequence (scaled to 160 × 120 when it is not). Empty when
  // the codec failed; `key` says whether it made a key frame.
  std::vector<std::uint8_t> compress(const QImage& frame, bool& key);
  // Quantiser (2..31, lower is better); for the measurements.
  void setQuantiser(int q) { quantiser_ = q; }

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  std::array<std::uint8_t, 64> settings_{};
  std::array<std::uint8_t, 44> format_{};
  int quantiser_ = 5;
};

class VideoDecompressor {
 public:
  VideoDecompressor();
  ~VideoDecompressor();
  // Opens a decompressor for the peer's codec settings (type at offset 12, handler at 16 of the
  // block) and format. False when the handler is not one this program decodes or the format is
  // unusable.
  bool open(std::span<const std::uint8_t, 64> settings, std::span<const std::uint8_t, 44> peerFormat);
  bool isOpen() const;
  void close();
  // The picture of one compressed frame; null when it could not be decoded.
  QImage decompress(std::span<const std::uint8_t> frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// The chunks of one compressed frame (count = size div 460, plus one for a remainder). Empty
// when the frame is empty or does not fit the receiver's buffer (8180 bytes or more).
std::vector<TVideoData> chunkFrame(std::span<const std::uint8_t> frame, std::int32_t targetId, std::int32_t senderId,
                                   std::int32_t frameNumber, bool key);

// The frame being assembled on the receiving side.
class FrameAssembler {
 public:
  // Takes one chunk; returns the whole compressed frame when this chunk completed it. A chunk of
  // another frame, out of order or too large is dropped (and with it the rest of that frame).
  std::optional<std::vector<std::uint8_t>> add(const TVideoData& chunk);
  void clear();
  std::uint64_t droppedChunks() const { return dropped_; }

 private:
  bool keyFrame_ = false;
  std::int32_t frameNumber_ = -1;
  std::int32_t size_ = 0;
  std::int32_t collected_ = 0;
  std::array<std::uint8_t, kAssemblyBuffer> data_{};
  std::uint64_t dropped_ = 0;
};

// Frames per second and data rate over intervals of more than a second; every shown frame counts
// a fixed 460 bytes.
class RateMeter {
 public:
  void restart(std::int64_t nowMs);
  // Counts a shown frame; returns the new label when an interval ended.
  std::optional<QString> frameShown(std::int64_t nowMs);
  static QString label(std::int64_t frames, std::int64_t bytes, std::int64_t elapsedMs);

 private:
  std::int64_t bytes_ = 0, frames_ = 0, start_ = 0;
};

}  // namespace mirelo::client
