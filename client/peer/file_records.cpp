/*
 * Converts the file transfer records to and from fixed-size byte layouts, with little-endian
 * integers and length-prefixed GBK strings at fixed offsets. Each encodeFile overload fills a
 * zeroed buffer of the record's kSize through Out, and the matching decodeFile specialisation
 * reads the same offsets through In, so the two must be changed together. The bytes hold no record
 * type, so the caller has to know which one to decode. A separate function derives the key of a
 * file from its name and size.
 */
#include "client/peer/file_records.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/text.h"

namespace mirelo::client {

namespace {

// Write side: the buffer starts zeroed, so gaps between fields and unused string tails go out as
// zeros. Offsets are not checked against the size; each encoder must stay within its kSize.
class Out {
 public:
  explicit Out(std::size_t n) : b_(n, 0) {}
  void i32(std::size_t at, std::int32_t v) { put(at, static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)), 4); }
  void i64(std::size_t at, std::int64_t v) { put(at, static_cast<std::uint64_t>(v), 8); }
  void u8(std::size_t at, std::uint8_t v) { b_[at] = v; }
  // A string field takes cap + 1 bytes: one length byte, then the text. FileKey with cap 32 at
  // offset 8 fills 8 to 40, so the next field starts at 41. The cap must stay at 255 or less to
  // fit the length byte.
  void ss(std::size_t at, std::size_t cap, const std::string& utf8) {
    const std::string g = utf8ToGbkCut(utf8, cap);
    b_[at] = static_cast<std::uint8_t>(g.size());
    std::memcpy(b_.data() + at + 1, g.data(), g.size());
  }
  void raw(std::size_t at, const std::uint8_t* p, std::size_t n) { std::memcpy(b_.data() + at, p, n); }
  // Moves the buffer out, so this must be the last call on the object.
  std::vector<std::uint8_t> take() { return std::move(b_); }

 private:
  void put(std::size_t at, std::uint64_t v, int n) {
    // Lowest byte first on any host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < n; ++i) b_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::vector<std::uint8_t> b_;
};

class In {
 public:
  // This one check covers all later reads, so `need` must be the full record size. Longer input is
  // accepted and its tail ignored. Only a pointer is kept, so the input bytes must outlive this
  // object.
  In(std::span<const std::uint8_t> in, std::size_t need) : p_(in.data()) {
    if (in.size() < need) throw std::runtime_error("record too short");
  }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(get(at, 4))); }
  std::int64_t i64(std::size_t at) const { return static_cast<std::int64_t>(get(at, 8)); }
  std::uint8_t u8(std::size_t at) const { return p_[at]; }
  std::string ss(std::size_t at, std::size_t cap) const {
    // A length byte above the field's capacity is cut to it: 200 in a 15-byte address field reads
    // 15 bytes and stays out of the next field.
    const std::size_t n = std::min<std::size_t>(p_[at], cap);
    return gbkToUtf8(std::string_view(reinterpret_cast<const char*>(p_ + at + 1), n));
  }
  const std::uint8_t* at(std::size_t off) const { return p_ + off; }

 private:
  std::uint64_t get(std::size_t at, int n) const {
    std::uint64_t v = 0;
    // Widened before the shift, because shifting a promoted int by 32 or more would be undefined.
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p_[at + i]) << (8 * i);
    return v;
  }
  const std::uint8_t* p_;
};

// Takes 68 bytes, the count and then all 16 slots whatever the count is. In the offer it runs from
// 236 to 303, right up to LocalIP at 304.
void putRoom(Out& o, std::size_t at, const TRecipientSet& r) {
  o.i32(at, r.Count);
  for (int i = 0; i < 16; ++i) o.i32(at + 4 + 4 * i, r.IDs[i]);
}

TRecipientSet getRoom(const In& in, std::size_t at) {
  TRecipientSet r;
  r.Count = in.i32(at);
  for (int i = 0; i < 16; ++i) r.IDs[i] = in.i32(at + 4 + 4 * i);
  return r;
}

}  // namespace

// The integers sit on aligned offsets, which leaves gaps: FileName ends at 222 and FileSize starts
// at 224; IsImage is one byte at 232 and Room starts at 236.
std::vector<std::uint8_t> encodeFile(const TFileOffer& r) {
  Out o(TFileOffer::kSize);
  o.i32(0, r.ReceiverID);
  o.i32(4, r.SenderID);
  o.ss(8, 32, r.FileKey);
  o.ss(41, 80, r.TransferID);
  o.ss(122, 100, r.FileName);
  o.i64(224, r.FileSize);
  o.u8(232, r.IsImage ? 1 : 0);
  putRoom(o, 236, r.Room);
  o.ss(304, 15, r.LocalIP);
  o.i32(320, r.LocalPort);
  o.ss(324, 15, r.PublicIP);
  o.i32(340, r.PublicPort);
  return o.take();
}

// Overloads cannot differ by return type alone, so decoding is a template and the caller names the
// record. Input shorter than kSize throws std::runtime_error, here and in the other decoders.
template <>
TFileOffer decodeFile<TFileOffer>(std::span<const std::uint8_t> b) {
  In in(b, TFileOffer::kSize);
  TFileOffer r;
  r.ReceiverID = in.i32(0);
  r.SenderID = in.i32(4);
  r.FileKey = in.ss(8, 32);
  r.TransferID = in.ss(41, 80);
  r.FileName = in.ss(122, 100);
  r.FileSize = in.i64(224);
  r.IsImage = in.u8(232) != 0;
  r.Room = getRoom(in, 236);
  r.LocalIP = in.ss(304, 15);
  r.LocalPort = in.i32(320);
  r.PublicIP = in.ss(324, 15);
  r.PublicPort = in.i32(340);
  return r;
}

// TransferID starts at the odd offset 5, straight after the Accepted byte, and ends at 85, where
// LocalIP follows without a gap.
std::vector<std::uint8_t> encodeFile(const TFileReply& r) {
  Out o(TFileReply::kSize);
  o.i32(0, r.SenderID);
  o.u8(4, r.Accepted ? 1 : 0);
  o.ss(5, 80, r.TransferID);
  o.ss(86, 15, r.LocalIP);
  o.i32(104, r.LocalPort);
  o.ss(108, 15, r.PublicIP);
  o.i32(124, r.PublicPort);
  return o.take();
}

template <>
TFileReply decodeFile<TFileReply>(std::span<const std::uint8_t> b) {
  In in(b, TFileReply::kSize);
  TFileReply r;
  r.SenderID = in.i32(0);
  r.Accepted = in.u8(4) != 0;
  r.TransferID = in.ss(5, 80);
  r.LocalIP = in.ss(86, 15);
  r.LocalPort = in.i32(104);
  r.PublicIP = in.ss(108, 15);
  r.PublicPort = in.i32(124);
  return r;
}

// The whole block is copied whatever Length says, so the record has one size even for a short last
// piece. Between 100 and the digest at 1380 there are 1280 bytes, which kFileBlock must not
// exceed.
std::vector<std::uint8_t> encodeFile(const TFileData& r) {
  Out o(TFileData::kSize);
  o.i32(0, r.ReceiverID);
  o.ss(4, 80, r.TransferID);
  o.i64(88, r.Offset);
  o.i32(96, r.Length);
  o.raw(100, r.Data.data(), kFileBlock);
  o.raw(1380, r.Digest.data(), 16);
  o.i64(1400, r.Counter);
  return o.take();
}

// Data comes back as a full block too; Length is returned beside it and does not shorten the copy.
template <>
TFileData decodeFile<TFileData>(std::span<const std::uint8_t> b) {
  In in(b, TFileData::kSize);
  TFileData r;
  r.ReceiverID = in.i32(0);
  r.TransferID = in.ss(4, 80);
  r.Offset = in.i64(88);
  r.Length = in.i32(96);
  std::memcpy(r.Data.data(), in.at(100), kFileBlock);
  std::memcpy(r.Digest.data(), in.at(1380), 16);
  r.Counter = in.i64(1400);
  return r;
}

// TransferID ends at 84; the three bytes up to EndOffset at 88 stay zero.
std::vector<std::uint8_t> encodeFile(const TFileAck& r) {
  Out o(TFileAck::kSize);
  o.i32(0, r.SenderID);
  o.ss(4, 80, r.TransferID);
  o.i64(88, r.EndOffset);
  o.i64(96, r.Counter);
  return o.take();
}

template <>
TFileAck decodeFile<TFileAck>(std::span<const std::uint8_t> b) {
  In in(b, TFileAck::kSize);
  TFileAck r;
  r.SenderID = in.i32(0);
  r.TransferID = in.ss(4, 80);
  r.EndOffset = in.i64(88);
  r.Counter = in.i64(96);
  return r;
}

std::vector<std::uint8_t> encodeFile(const TFileCancel& r) {
  Out o(TFileCancel::kSize);
  o.i32(0, r.ReceiverID);
  o.ss(4, 80, r.TransferID);
  return o.take();
}

template <>
TFileCancel decodeFile<TFileCancel>(std::span<const std::uint8_t> b) {
  In in(b, TFileCancel::kSize);
  TFileCancel r;
  r.ReceiverID = in.i32(0);
  r.TransferID = in.ss(4, 80);
  return r;
}

// Has the same field layout as TFileDone, two IDs and then TransferID at 8, so the bytes alone
// cannot tell the two apart.
std::vector<std::uint8_t> encodeFile(const TFileAbort& r) {
  Out o(TFileAbort::kSize);
  o.i32(0, r.OtherID);
  o.i32(4, r.ByID);
  o.ss(8, 80, r.TransferID);
  return o.take();
}

template <>
TFileAbort decodeFile<TFileAbort>(std::span<const std::uint8_t> b) {
  In in(b, TFileAbort::kSize);
  TFileAbort r;
  r.OtherID = in.i32(0);
  r.ByID = in.i32(4);
  r.TransferID = in.ss(8, 80);
  return r;
}

std::vector<std::uint8_t> encodeFile(const TFileDone& r) {
  Out o(TFileDone::kSize);
  o.i32(0, r.SenderID);
  o.i32(4, r.ReceiverID);
  o.ss(8, 80, r.TransferID);
  return o.take();
}

template <>
TFileDone decodeFile<TFileDone>(std::span<const std::uint8_t> b) {
  In in(b, TFileDone::kSize);
  TFileDone r;
  r.SenderID = in.i32(0);
  r.ReceiverID = in.i32(4);
  r.TransferID = in.ss(8, 80);
  return r;
}

// Carries one piece of the map, with FirstBlock and Count beside it. All kResumePiece bytes are
// copied whatever Count is.
std::vector<std::uint8_t> encodeFile(const TFileResume& r) {
  Out o(TFileResume::kSize);
  o.i32(0, r.SenderID);
  o.i32(4, r.ReceiverID);
  o.ss(8, 80, r.TransferID);
  o.i32(92, r.FirstBlock);
  o.i32(96, r.Count);
  o.raw(100, r.Map.data(), kResumePiece);
  return o.take();
}

template <>
TFileResume decodeFile<TFileResume>(std::span<const std::uint8_t> b) {
  In in(b, TFileResume::kSize);
  TFileResume r;
  r.SenderID = in.i32(0);
  r.ReceiverID = in.i32(4);
  r.TransferID = in.ss(8, 80);
  r.FirstBlock = in.i32(92);
  r.Count = in.i32(96);
  std::memcpy(r.Map.data(), in.at(100), kResumePiece);
  return r;
}

// The cut at 100 must equal the FileName capacity in the offer, or a long name would give the two
// sides different keys. The size follows as decimal digits without a separator: "a.txt" with 1024
// bytes hashes "a.txt1024". The 32 hex digits just fill the FileKey field.
std::string fileKeyOf(const std::string& bareNameUtf8, std::int64_t size) {
  // The name as the offer carries it (GBK, cut to its field), so both sides hash the same bytes.
  const std::string wire = utf8ToGbkCut(bareNameUtf8, 100) + std::to_string(size);
  return Md5ToHex(Md5OfString(wire), true);
}

}  // namespace mirelo::client
