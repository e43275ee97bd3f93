/*
 * Converts between 16-bit samples and GSM blocks with libgsm. The encoder collects samples of any
 * count and gives out packets once two blocks are full; the decoder cuts a packet into blocks
 * again. Each object owns one codec state that carries over from block to block, so a stream needs
 * its own object and its blocks in order.
 */
#include "client/media/gsm_audio.h"

#include <gsm.h>

#include <cstring>
#include <stdexcept>

namespace mirelo::client {

namespace {
gsm_state* openGsm() {
  gsm g = gsm_create();
  if (!g) throw std::runtime_error("GSM 6.10 codec could not be created");
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);  // the 65-byte framing of the WAVE format
  return g;
}
// Low byte first, as WAVE headers require: 11025 is 0x2B11 and becomes 11 2B.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
}  // namespace

std::array<std::uint8_t, 20> AudioFormat::bytes() {
  std::array<std::uint8_t, 20> b{};
  put16(&b[0], kFormatTag);
  put16(&b[2], kChannels);
  put32(&b[4], kSampleRate);
  put32(&b[8], kAvgBytesPerSec);
  put16(&b[12], kBlockAlign);
  put16(&b[14], kBitsPerSample);
  put16(&b[16], kExtraSize);
  put16(&b[18], kSamplesPerBlock);
  return b;
}

GsmEncoder::GsmEncoder() : g_(openGsm()) {}
GsmEncoder::~GsmEncoder() { gsm_destroy(g_); }

std::array<std::uint8_t, 65> GsmEncoder::encodeBlock(std::span<const std::int16_t, 320> samples) {
  // Two GSM frames per block: 32 bytes, then 33 (the WAV49 packing shares a half byte).
  std::array<std::uint8_t, 66> out{};
  gsm_signal in[320];
  std::memcpy(in, samples.data(), sizeof in);
  gsm_encode(g_, in, out.data());
  // The first call holds back half a byte, which the second puts at the start of its 33 bytes. The
  // calls therefore have to come in pairs, or the framing of later blocks shifts.
  gsm_encode(g_, in + 160, out.data() + 32);
  std::array<std::uint8_t, 65> block{};
  std::memcpy(block.data(), out.data(), 65);
  return block;
}

// Leftovers wait for the next call: 700 fresh samples make two blocks, one packet of 130 bytes,
// and leave 60 samples pending.
std::vector<std::vector<std::uint8_t>> GsmEncoder::push(std::span<const std::int16_t> samples) {
  std::vector<std::vector<std::uint8_t>> packets;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t used = 0;
  while (pending_.size() - used >= AudioFormat::kSamplesPerBlock) {
    const auto block = encodeBlock(std::span<const std::int16_t, 320>(pending_.data() + used, 320));
    used += AudioFormat::kSamplesPerBlock;
    packet_.insert(packet_.end(), block.begin(), block.end());
    if (packet_.size() >= kBlocksPerPacket * AudioFormat::kBlockAlign) {
      packets.push_back(std::move(packet_));
      // A moved-from vector has no guaranteed content, so it is emptied before the next block is
      // added.
      packet_.clear();
    }
  }
  // Erased once after the loop, which spares moving the remaining samples for each block.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return packets;
}

GsmDecoder::GsmDecoder() : g_(openGsm()) {}
GsmDecoder::~GsmDecoder() { gsm_destroy(g_); }

std::vector<std::int16_t> GsmDecoder::decode(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  const std::size_t blocks = bytes.size() / AudioFormat::kBlockAlign;
  out.reserve(blocks * AudioFormat::kSamplesPerBlock);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t frame[66] = {};
    std::memcpy(frame, bytes.data() + b * AudioFormat::kBlockAlign, AudioFormat::kBlockAlign);
    gsm_signal pcm[320];
    // Decoding splits the block the other way round, 33 bytes and then 32, as the first call reads
    // the shared byte and keeps its other half for the second. A refused block adds no samples, so
    // the output gets shorter by 320.
    if (gsm_decode(g_, frame, pcm) < 0 || gsm_decode(g_, frame + 33, pcm + 160) < 0) continue;
    out.insert(out.end(), pcm, pcm + 320);
  }
  return out;
}

}  // namespace mirelo::client
