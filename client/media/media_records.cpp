#include "client/media/media_records.h"

#include <algorithm>
#include <cstring>

#include "protocol/text.h"

namespace mirelo::client {

namespace {

void putI32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
  p[3] = static_cast<std::uint8_t>(u >> 24);
}

std::int32_t getI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                   std::uint32_t(p[3]) << 24);
}

// ShortString of `cap` characters: a length byte and the text, unused bytes zero.
void putSS(std::uint8_t* p, const std::string& s, std::size_t cap) {
  const std::string g = utf8ToGbkCut(s, cap);
  std::memset(p, 0, cap + 1);
  p[0] = static_cast<std::uint8_t>(g.size());
  std::memcpy(p + 1, g.data(), g.size());
}

std::string getSS(const std::uint8_t* p, std::size_t cap) {
  const std::size_t n = std::min<std::size_t>(p[0], cap);
  return gbkToUtf8(std::string(reinterpret_cast<const char*>(p + 1), n));
}

void putAddr(std::uint8_t* base, const TChannelAddress& a, std::size_t lanPort, std::size_t pub, std::size_t pubPort) {
  putSS(base, a.LocalIP, 15);
  putI32(base + lanPort, a.LocalPort);
  putSS(base + pub, a.PublicIP, 15);
  putI32(base + pubPort, a.PublicPort);
}

void getAddr(const std::uint8_t* base, TChannelAddress& a, std::size_t lanPort, std::size_t pub, std::size_t pubPort) {
  a.LocalIP = getSS(base, 15);
  a.LocalPort = getI32(base + lanPort);
  a.PublicIP = getSS(base + pub, 15);
  a.PublicPort = getI32(base + pubPort);
}

}  // namespace

void encodeRecord(const TRecipientSet& r, std::uint8_t* out) {
  putI32(out, r.Count);
  for (std::size_t i = 0; i < 16; ++i) putI32(out + 4 + 4 * i, r.IDs[i]);
}
void decodeRecord(const std::uint8_t* in, TRecipientSet& r) {
  r.Count = getI32(in);
  for (std::size_t i = 0; i < 16; ++i) r.IDs[i] = getI32(in + 4 + 4 * i);
}

void encodeRecord(const TAudioInvite& r, std::uint8_t* out) {
  std::memset(out, 0, TAudioInvite::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  encodeRecord(r.Recipients, out + 8);
  putAddr(out + 76, r.Address, 16, 20, 36);
}
void decodeRecord(const std::uint8_t* in, TAudioInvite& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  decodeRecord(in + 8, r.Recipients);
  getAddr(in + 76, r.Address, 16, 20, 36);
}

void encodeRecord(const TAudioReply& r, std::uint8_t* out) {
  std::memset(out, 0, TAudioReply::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  out[8] = r.Accepted ? 1 : 0;
  putAddr(out + 9, r.Address, 19, 23, 39);
}
void decodeRecord(const std::uint8_t* in, TAudioReply& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  r.Accepted = in[8] != 0;
  getAddr(in + 9, r.Address, 19, 23, 39);
}

void encodeRecord(const TPeerNotice& r, std::uint8_t* out) {
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
}
void decodeRecord(const std::uint8_t* in, TPeerNotice& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
}

void encodeRecord(const TAudioData& r, std::uint8_t* out) {
  std::memset(out, 0, TAudioData::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  std::memcpy(out + 8, r.Data.data(), r.Data.size());
  putI32(out + 268, r.DataLen);
}
void decodeRecord(const std::uint8_t* in, TAudioData& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  std::memcpy(r.Data.data(), in + 8, r.Data.size());
  r.DataLen = getI32(in + 268);
}

void encodeRecord(const TVideoInvite& r, std::uint8_t* out) {
  std::memset(out, 0, TVideoInvite::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  encodeRecord(r.Recipients, out + 8);
  putAddr(out + 76, r.Audio, 16, 20, 36);
  putAddr(out + 116, r.Video, 16, 20, 36);
}
void decodeRecord(const std::uint8_t* in, TVideoInvite& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  decodeRecord(in + 8, r.Recipients);
  getAddr(in + 76, r.Audio, 16, 20, 36);
  getAddr(in + 116, r.Video, 16, 20, 36);
}

void encodeRecord(const TVideoReply& r, std::uint8_t* out) {
  std::memset(out, 0, TVideoReply::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  out[8] = r.Accepted ? 1 : 0;
  putAddr(out + 9, r.Audio, 19, 23, 39);
  putAddr(out + 52, r.Video, 16, 20, 36);
}
void decodeRecord(const std::uint8_t* in, TVideoReply& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  r.Accepted = in[8] != 0;
  getAddr(in + 9, r.Audio, 19, 23, 39);
  getAddr(in + 52, r.Video, 16, 20, 36);
}

void encodeRecord(const TVideoFormatInfo& r, std::uint8_t* out) {
  std::memset(out, 0, TVideoFormatInfo::kSize);
  putI32(out, r.TargetID);
  std::memcpy(out + 4, r.Format.data(), r.Format.size());
}
void decodeRecord(const std::uint8_t* in, TVideoFormatInfo& r) {
  r.TargetID = getI32(in);
  std::memcpy(r.Format.data(), in + 4, r.Format.size());
}

void encodeRecord(const TVideoCodecInfo& r, std::uint8_t* out) {
  std::memset(out, 0, TVideoCodecInfo::kSize);
  putI32(out, r.TargetID);
  std::memcpy(out + 4, r.Settings.data(), r.Settings.size());
}
void decodeRecord(const std::uint8_t* in, TVideoCodecInfo& r) {
  r.TargetID = getI32(in);
  std::memcpy(r.Settings.data(), in + 4, r.Settings.size());
}

void encodeRecord(const TVideoData& r, std::uint8_t* out) {
  std::memset(out, 0, TVideoData::kSize);
  putI32(out, r.TargetID);
  putI32(out + 4, r.SenderID);
  putI32(out + 8, r.ChunkCount);
  putI32(out + 12, r.ChunkIndex);
  putI32(out + 16, r.ChunkSize);
  std::memcpy(out + 20, r.Data.data(), r.Data.size());
  out[480] = r.KeyFrame ? 1 : 0;
  putI32(out + 484, r.FrameNumber);
  putI32(out + 488, r.FrameSize);
}
void decodeRecord(const std::uint8_t* in, TVideoData& r) {
  r.TargetID = getI32(in);
  r.SenderID = getI32(in + 4);
  r.ChunkCount = getI32(in + 8);
  r.ChunkIndex = getI32(in + 12);
  r.ChunkSize = getI32(in + 16);
  std::memcpy(r.Data.data(), in + 20, r.Data.size());
  r.KeyFrame = in[480] != 0;
  r.FrameNumber = getI32(in + 484);
  r.FrameSize = getI32(in + 488);
}

}  // namespace mirelo::client
