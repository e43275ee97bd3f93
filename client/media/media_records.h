// The records of audio and video conversations: invitations, replies and notices (through the
// server), sound packets and video chunks (peer path, or the server when no path is confirmed),
// and the format and codec records a video sender writes before its frames. Each field is placed
// at its fixed offset; addresses are ShortStrings of 15 characters.
//
// Threading: plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/peer/file_records.h"  // TRecipientSet
#include "protocol/records.h"

namespace mirelo::client {


// A peer session's reachable addresses as the records carry them.
struct TChannelAddress {
  std::string LocalIP;
  std::int32_t LocalPort = 0;
  std::string PublicIP;
  std::int32_t PublicPort = 0;
  bool operator==(const TChannelAddress&) const = default;
};

struct TAudioInvite {
  static constexpr std::size_t kSize = 116;
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
  TRecipientSet Recipients;    // @8
  TChannelAddress Address;     // @76 SS[15], @92, @96 SS[15], @112
  bool operator==(const TAudioInvite&) const = default;
};

struct TAudioReply {
  static constexpr std::size_t kSize = 52;
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
  bool Accepted = false;       // @8
  TChannelAddress Address;     // @9 SS[15], @28, @32 SS[15], @48
  bool operator==(const TAudioReply&) const = default;
};

// cmdAudioCancel, cmdAudioStop, cmdVideoCancel, cmdVideoStop.
struct TPeerNotice {
  static constexpr std::size_t kSize = 8;
  std::int32_t TargetID = 0;
  std::int32_t SenderID = 0;
  bool operator==(const TPeerNotice&) const = default;
};

struct TAudioData {
  static constexpr std::size_t kSize = 276;
  static constexpr std::size_t kCapacity = 260;
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
  std::array<std::uint8_t, kCapacity> Data{};  // @8
  std::int32_t DataLen = 0;    // @268, the valid bytes of Data
  bool operator==(const TAudioData&) const = default;
};

struct TVideoInvite {
  static constexpr std::size_t kSize = 156;
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
  TRecipientSet Recipients;    // @8
  TChannelAddress Audio;       // @76
  TChannelAddress Video;       // @116
  bool operator==(const TVideoInvite&) const = default;
};

struct TVideoReply {
  static constexpr std::size_t kSize = 92;
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
  bool Accepted = false;       // @8
  TChannelAddress Audio;       // @9 SS[15], @28, @32 SS[15], @48
  TChannelAddress Video;       // @52 SS[15], @68, @72 SS[15], @88
  bool operator==(const TVideoReply&) const = default;
};

// cmdVideoFormat: the compressed output format (a 40-byte bitmap header and one colour entry).
struct TVideoFormatInfo {
  static constexpr std::size_t kSize = 260;
  std::int32_t TargetID = 0;                 // @0
  std::array<std::uint8_t, 44> Format{};     // @4
  bool operator==(const TVideoFormatInfo&) const = default;
};

// cmdVideoCodec: the sender's 64-byte compressor settings (type at record offset 16, handler at 20).
struct TVideoCodecInfo {
  static constexpr std::size_t kSize = 260;
  std::int32_t TargetID = 0;                 // @0
  std::array<std::uint8_t, 64> Settings{};   // @4
  bool operator==(const TVideoCodecInfo&) const = default;
};

struct TVideoData {
  static constexpr std::size_t kSize = 492;
  static constexpr std::size_t kChunk = 460;
  std::int32_t TargetID = 0;     // @0
  std::int32_t SenderID = 0;     // @4
  std::int32_t ChunkCount = 0;   // @8
  std::int32_t ChunkIndex = 0;   // @12, 1-based
  std::int32_t ChunkSize = 0;    // @16, 1..460
  std::array<std::uint8_t, kChunk> Data{};  // @20
  bool KeyFrame = false;         // @480
  std::int32_t FrameNumber = 0;  // @484
  std::int32_t FrameSize = 0;    // @488
  bool operator==(const TVideoData&) const = default;
};

#define MIRELO_MEDIA_CODEC(R)                       \
  void encodeRecord(const R& r, std::uint8_t* out); \
  void decodeRecord(const std::uint8_t* in, R& r);
MIRELO_MEDIA_CODEC(TRecipientSet)
MIRELO_MEDIA_CODEC(TAudioInvite)
MIRELO_MEDIA_CODEC(TAudioReply)
MIRELO_MEDIA_CODEC(TPeerNotice)
MIRELO_MEDIA_CODEC(TAudioData)
MIRELO_MEDIA_CODEC(TVideoInvite)
MIRELO_MEDIA_CODEC(TVideoReply)
MIRELO_MEDIA_CODEC(TVideoFormatInfo)
MIRELO_MEDIA_CODEC(TVideoCodecInfo)
MIRELO_MEDIA_CODEC(TVideoData)
#undef MIRELO_MEDIA_CODEC

}  // namespace mirelo::client
