// The records of a file transfer: offer, reply, data block, acknowledgement, cancel, abort, done
// and resume map. Each has an explicit encoder and decoder placing every field at its offset;
// texts are UTF-8 here and GBK on the wire. Every record begins with the user ID of its receiver,
// by which the server relays it.
//
// Threading: plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/md5.h"

namespace mirelo::client {

inline constexpr std::size_t kFileBlock = 1280;
inline constexpr int kResumePiece = 400;

// A conversation's participants: a count (1..16) and 16 user IDs.
// The participants of a conversation (a count, 1..16, and 16 user IDs): the room of a file offer,
// and the set the audio and video records carry.
struct TRecipientSet {
  static constexpr std::size_t kSize = 68;
  std::int32_t Count = 0;
  std::array<std::int32_t, 16> IDs{};
  bool operator==(const TRecipientSet&) const = default;
};

struct TFileOffer {
  static constexpr std::size_t kSize = 344;
  std::int32_t ReceiverID = 0;   // @0
  std::int32_t SenderID = 0;     // @4
  std::string FileKey;           // SS[32] @8
  std::string TransferID;        // SS[80] @41
  std::string FileName;          // SS[100] @122, without folder
  std::int64_t FileSize = 0;     // @224
  bool IsImage = false;          // @232
  TRecipientSet Room;            // @236
  std::string LocalIP;           // SS[15] @304
  std::int32_t LocalPort = 0;    // @320
  std::string PublicIP;          // SS[15] @324
  std::int32_t PublicPort = 0;   // @340
};

struct TFileReply {
  static constexpr std::size_t kSize = 128;
  std::int32_t SenderID = 0;     // @0, the offering user (receiver of this reply)
  bool Accepted = false;         // @4
  std::string TransferID;        // SS[80] @5
  std::string LocalIP;           // SS[15] @86
  std::int32_t LocalPort = 0;    // @104
  std::string PublicIP;          // SS[15] @108
  std::int32_t PublicPort = 0;   // @124
};

struct TFileData {
  static constexpr std::size_t kSize = 1408;
  std::int32_t ReceiverID = 0;   // @0
  std::string TransferID;        // SS[80] @4
  std::int64_t Offset = 0;       // @88
  std::int32_t Length = 0;       // @96, 1..1280
  std::array<std::uint8_t, kFileBlock> Data{};  // @100
  TMd5Digest Digest{};           // @1380
  std::int64_t Counter = 0;      // @1400, sender's performance counter at sending
};

struct TFileAck {
  static constexpr std::size_t kSize = 104;
  std::int32_t SenderID = 0;     // @0
  std::string TransferID;        // SS[80] @4
  std::int64_t EndOffset = 0;    // @88
  std::int64_t Counter = 0;      // @96
};

struct TFileCancel {
  static constexpr std::size_t kSize = 88;
  std::int32_t ReceiverID = 0;   // @0
  std::string TransferID;        // SS[80] @4
};

struct TFileAbort {
  static constexpr std::size_t kSize = 92;
  std::int32_t OtherID = 0;      // @0
  std::int32_t ByID = 0;         // @4, the interrupting user
  std::string TransferID;        // SS[80] @8
};

struct TFileDone {
  static constexpr std::size_t kSize = 92;
  std::int32_t SenderID = 0;     // @0
  std::int32_t ReceiverID = 0;   // @4
  std::string TransferID;        // SS[80] @8
};

struct TFileResume {
  static constexpr std::size_t kSize = 500;
  std::int32_t SenderID = 0;     // @0
  std::int32_t ReceiverID = 0;   // @4
  std::string TransferID;        // SS[80] @8
  std::int32_t FirstBlock = 0;   // @92
  std::int32_t Count = 0;        // @96, 1..400
  std::array<std::uint8_t, kResumePiece> Map{};  // @100, '0' / '1'
};

// Wire images (exactly kSize bytes) and their readers (from at least kSize bytes).
std::vector<std::uint8_t> encodeFile(const TFileOffer& r);
std::vector<std::uint8_t> encodeFile(const TFileReply& r);
std::vector<std::uint8_t> encodeFile(const TFileData& r);
std::vector<std::uint8_t> encodeFile(const TFileAck& r);
std::vector<std::uint8_t> encodeFile(const TFileCancel& r);
std::vector<std::uint8_t> encodeFile(const TFileAbort& r);
std::vector<std::uint8_t> encodeFile(const TFileDone& r);
std::vector<std::uint8_t> encodeFile(const TFileResume& r);

template <class R>
R decodeFile(std::span<const std::uint8_t> in);

// Code byte and record, the packet as it goes on either path.
template <class R>
std::vector<std::uint8_t> filePacket(std::uint8_t code, const R& r) {
  auto body = encodeFile(r);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 1);
  out.push_back(code);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The transfer's key: MD5 hex (upper case) of the bare file name (as it goes on the wire) and the
// decimal size.
std::string fileKeyOf(const std::string& bareNameUtf8, std::int64_t size);

// Number of blocks of a file: size div 1280, plus one for a remainder.
inline std::int64_t blockCount(std::int64_t size) {
  return size / static_cast<std::int64_t>(kFileBlock) + (size % static_cast<std::int64_t>(kFileBlock) ? 1 : 0);
}

// The block an end offset acknowledges: end div 1280 − 1 below the size, else the last block.
inline std::int64_t blockOfEnd(std::int64_t end, std::int64_t size) {
  if (end < size) return end / static_cast<std::int64_t>(kFileBlock) - 1;
  return blockCount(size) - 1;
}

}  // namespace mirelo::client
