/*
 * Converts the protocol records to and from fixed-layout byte images. Each record has one fields
 * template listing its offsets, and the IO argument decides the direction: a Writer stores the
 * members, a Reader loads them. Numbers are little-endian, and text is GBK on the wire but UTF-8
 * in memory. The macro near the end generates encodeRecord and decodeRecord from these lists, so
 * both directions share one layout. The last functions work on chat rooms, receipts and file keys.
 */
#include "protocol/records.h"

#include <algorithm>
#include <cstring>

#include "protocol/text.h"

namespace mirelo {
namespace {

// Writes fields into a zeroed record image.
class Writer {
 public:
  explicit Writer(std::uint8_t* base) : p_(base) {}
  // A nested record gets its own Writer, so its offsets count from its own start and its last_
  // begins at zero.
  Writer sub(std::size_t off) const { return Writer(p_ + off); }

  void i32(std::size_t off, std::int32_t v) { u32(off, static_cast<std::uint32_t>(v)); }
  // Storing byte by byte fixes the order whatever the host's is, and works at offsets that are not
  // aligned.
  void u32(std::size_t off, std::uint32_t v) {
    p_[off] = static_cast<std::uint8_t>(v);
    p_[off + 1] = static_cast<std::uint8_t>(v >> 8);
    p_[off + 2] = static_cast<std::uint8_t>(v >> 16);
    p_[off + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  void i64(std::size_t off, std::int64_t v) {
    for (int i = 0; i < 8; ++i) p_[off + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
  void u8(std::size_t off, std::uint8_t v) { p_[off] = v; }
  void boolean(std::size_t off, bool v) { p_[off] = v ? 1 : 0; }
  // A fixed block of bytes, written whole.
  template <std::size_t N>
  void bytes(std::size_t off, const std::array<std::uint8_t, N>& v) {
    // Copies all N bytes; the count of useful ones travels in a separate field, where the record
    // has one.
    std::memcpy(p_ + off, v.data(), N);
  }
  // A recipient set: the count (at most 16) and the IDs, zeros past the count.
  void set(std::size_t off, const TRecipientSet& v) {
    // Count and IDs are cut together: 20 IDs go out as count 16 and the first sixteen.
    const std::size_t n = std::min(v.size(), kMaxRoom);
    i32(off, static_cast<std::int32_t>(n));
    for (std::size_t i = 0; i < n; ++i) i32(off + 4 + 4 * i, v[i]);
  }
  void dt(std::size_t off, TDateTime v) {
    std::uint64_t bits;
    // Copying the bits is the well-defined way to get at the bytes of a double.
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) p_[off + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  // A length byte followed by up to cap bytes, so the field takes cap + 1 bytes: one of capacity
  // 20 at offset 0 ends at 20 and the next may start at 21. The capacity must not exceed 255.
  void ss(std::size_t off, std::size_t cap, const std::string& utf8) {
    std::string g = utf8ToGbkCut(utf8, cap);
    p_[off] = static_cast<std::uint8_t>(g.size());
    std::memcpy(p_ + off + 1, g.data(), g.size());
  }
  // Raw bytes (cipher text), cut to the capacity.
  void raw(std::size_t off, std::size_t cap, const std::string& bytes) {
    // Remembered for the length call that follows.
    last_ = std::min(bytes.size(), cap);
    std::memcpy(p_ + off, bytes.data(), last_);
  }
  // Text whose wire form is GBK without a length byte.
  void text(std::size_t off, std::size_t cap, const std::string& utf8) {
    std::string g = utf8ToGbkCut(utf8, cap);
    // Counts GBK bytes after cutting, not the UTF-8 bytes of the member.
    last_ = g.size();
    std::memcpy(p_ + off, g.data(), g.size());
  }
  // The length field that belongs to the raw/text field written just before.
  void length(std::size_t off, std::int32_t v) {
    // kAutoLength is replaced by the number of bytes just written; another value goes out
    // unchanged, even if it differs from the data.
    i32(off, v == kAutoLength ? static_cast<std::int32_t>(last_) : v);
  }

 private:
  std::uint8_t* p_;
  std::size_t last_ = 0;
};

// Reads fields from a record image.
class Reader {
 public:
  explicit Reader(const std::uint8_t* base) : p_(base) {}
  Reader sub(std::size_t off) const { return Reader(p_ + off); }

  void i32(std::size_t off, std::int32_t& v) {
    std::uint32_t u;
    u32(off, u);
    v = static_cast<std::int32_t>(u);
  }
  // The casts come before the shifts because a byte promotes to int, where shifting a high bit by
  // 24 could overflow.
  void u32(std::size_t off, std::uint32_t& v) {
    v = static_cast<std::uint32_t>(p_[off]) | static_cast<std::uint32_t>(p_[off + 1]) << 8 |
        static_cast<std::uint32_t>(p_[off + 2]) << 16 | static_cast<std::uint32_t>(p_[off + 3]) << 24;
  }
  void i64(std::size_t off, std::int64_t& v) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<std::uint64_t>(p_[off + i]) << (8 * i);
    v = static_cast<std::int64_t>(u);
  }
  void u8(std::size_t off, std::uint8_t& v) { v = p_[off]; }
  // Any nonzero byte counts as true, though the Writer stores 1.
  void boolean(std::size_t off, bool& v) { v = p_[off] != 0; }
  template <std::size_t N>
  void bytes(std::size_t off, std::array<std::uint8_t, N>& v) {
    std::memcpy(v.data(), p_ + off, N);
  }
  // The count clamped to 0..16, and that many IDs.
  void set(std::size_t off, TRecipientSet& v) {
    std::int32_t n = 0;
    i32(off, n);
    // The count comes from the wire, so it is limited before it sizes the vector: -3 becomes 0 and
    // 99 becomes 16.
    n = std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(kMaxRoom));
    v.assign(static_cast<std::size_t>(n), 0);
    for (std::size_t i = 0; i < v.size(); ++i) i32(off + 4 + 4 * i, v[i]);
  }
  void dt(std::size_t off, TDateTime& v) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[off + i]) << (8 * i);
    std::memcpy(&v, &bits, 8);
  }
  void ss(std::size_t off, std::size_t cap, std::string& utf8) {
    // Limits the length byte to the field, so that a larger value does not pull in the bytes of
    // the next one.
    std::size_t n = std::min<std::size_t>(p_[off], cap);
    utf8 = gbkToUtf8(std::string_view(reinterpret_cast<const char*>(p_ + off + 1), n));
  }
  // The length field is read first by the visitors below, so raw/text know how much is meaningful.
  void length(std::size_t off, std::int32_t& v) {
    // The member receives the value as it was sent, while meaningful() limits the copy in len_ on
    // use. After decoding, the length can therefore differ from the size of the string.
    i32(off, v);
    len_ = v;
  }
  void raw(std::size_t off, std::size_t cap, std::string& bytes) {
    bytes.assign(reinterpret_cast<const char*>(p_ + off), meaningful(cap));
  }
  void text(std::size_t off, std::size_t cap, std::string& utf8) {
    utf8 = gbkToUtf8(std::string_view(reinterpret_cast<const char*>(p_ + off), meaningful(cap)));
  }

 private:
  // Zero or a negative length gives an empty string; one above the capacity gives cap bytes.
  std::size_t meaningful(std::size_t cap) const {
    return len_ <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len_), cap);
  }
  const std::uint8_t* p_;
  std::int32_t len_ = 0;
};

// A field that is paired with a length: the writer needs the text first, the reader the length.
template <class IO, class S, class L>
void rawWithLength(IO& io, std::size_t off, std::size_t cap, S& bytes, std::size_t lenOff, L& len) {
  // The order matters both ways: the Writer must store the bytes before it knows their number, and
  // the Reader must know the number before it takes the bytes.
  if constexpr (std::is_same_v<IO, Writer>) {
    io.raw(off, cap, bytes);
    io.length(lenOff, len);
  } else {
    io.length(lenOff, len);
    io.raw(off, cap, bytes);
  }
}
// Same pairing as rawWithLength, but with conversion between UTF-8 and GBK. The length refers to
// the GBK bytes.
template <class IO, class S, class L>
void textWithLength(IO& io, std::size_t off, std::size_t cap, S& text, std::size_t lenOff, L& len) {
  if constexpr (std::is_same_v<IO, Writer>) {
    io.text(off, cap, text);
    io.length(lenOff, len);
  } else {
    io.length(lenOff, len);
    io.text(off, cap, text);
  }
}

// One field list per record, shared by the encoder and the decoder. R is const for encoding.

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TLoginInfo> {
  // Overloads are chosen by the requires clause, with const removed so that one list serves
  // encoding and decoding. Offsets are written out by hand: changing a capacity means moving all
  // that follows.
  io.ss(0, 20, r.UserCode);
  io.ss(21, 20, r.Password);
  io.ss(42, 20, r.StateText);
  io.ss(63, 15, r.LocalIP);
  io.i32(80, r.LocalPort);
  io.ss(84, 30, r.MachineId);
  io.boolean(115, r.HasAudioDevice);
  io.boolean(116, r.HasVideoDevice);
  // Bytes 117 to 119 are a gap, which puts this integer on a multiple of four. Such gaps recur in
  // the records below and are encoded as zeros.
  io.i32(120, r.Version);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TLoginResult> {
  io.u8(0, r.Unused0);
  io.boolean(1, r.Success);
  io.u8(2, r.AlwaysOne);
  io.boolean(3, r.FtpOnServerHost);
  io.boolean(4, r.FtpEnabled);
  // From here strings follow each other without gaps where no integer intervenes: 5 + 81 = 86,
  // then 86 + 256 = 342.
  io.ss(5, 80, r.Message);
  io.ss(86, 255, r.UrlName);
  io.ss(342, 20, r.FtpUser);
  io.ss(363, 20, r.FtpPassword);
  io.i32(384, r.FtpPort);
  io.ss(388, 20, r.FtpHost);
  io.ss(409, 255, r.FtpPath);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TStateInfo> {
  io.i32(0, r.UserID);
  io.ss(4, 20, r.StateText);
  io.boolean(25, r.HasAudioDevice);
  io.boolean(26, r.HasVideoDevice);
  io.u8(27, r.StateFlag);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TDeptInfo> {
  io.i32(0, r.DeptID);
  io.i32(4, r.PID);
  io.ss(8, 60, r.DeptName);
  io.i32(72, r.OrderNumber);
  io.u32(76, r.NodeRef);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TDeptListItem> {
  io.i32(0, r.Index);
  io.i32(4, r.Count);
  // A named variable is needed because fields takes its IO by non-const reference. Offset 0 inside
  // Dept is byte 8 of the item.
  auto sub = io.sub(8);
  fields(sub, r.Dept);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TEmployeeInfo> {
  io.i32(0, r.UserID);
  io.i32(4, r.DeptID);
  io.i32(8, r.ListIndex);
  io.ss(12, 20, r.UserCode);
  io.ss(33, 20, r.Password);
  io.ss(54, 40, r.UserName);
  // Room for a single byte, so a two-byte GBK character does not fit.
  io.ss(95, 1, r.Gender);
  io.ss(97, 20, r.StateText);
  io.ss(118, 30, r.JobLevel);
  io.boolean(149, r.Busy);
  io.i32(152, r.BusySince);
  io.i32(156, r.LevelID);
  io.i32(160, r.SendID);
  io.i32(164, r.BoardID);
  // Byte 168 is skipped: this field takes 169 to 184, and the port follows at 188.
  io.ss(169, 15, r.LocalIP);
  io.i32(188, r.LocalPort);
  io.ss(192, 15, r.PeerIP);
  io.i32(208, r.PeerPort);
  io.ss(212, 30, r.MachineId);
  io.boolean(243, r.HasAudioDevice);
  io.boolean(244, r.HasVideoDevice);
  io.i32(248, r.LastActive);
  io.i32(252, r.BeatCount);
  io.i32(256, r.ThePosition);
  io.i32(260, r.TreeNodeRef);
  io.u32(264, r.Connection);
  io.i32(268, r.ChatSessionRef);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TEmployeeListItem> {
  io.i32(0, r.Index);
  io.i32(4, r.Count);
  auto sub = io.sub(8);
  fields(sub, r.Employee);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, THeartbeat> {
  io.i32(0, r.ListIndex);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TChatMessage> {
  io.i32(0, r.ReceiverID);
  io.i32(4, r.SenderID);
  // The text is copied as raw bytes, with no GBK conversion. It must end before RoomCount at 436,
  // which leaves 372 bytes from offset 64. Its length lies at 8, ahead of it in the image.
  rawWithLength(io, 64, TChatMessage::kTextCapacity, r.Text, 8, r.TextLength);
  io.i32(12, r.Unused12);
  io.dt(16, r.SendTime);
  io.i32(24, r.Stamp);
  io.ss(28, 20, r.FontName);
  io.i32(52, r.FontColor);
  io.i32(56, r.FontSize);
  io.boolean(60, r.Bold);
  io.boolean(61, r.Italic);
  io.boolean(62, r.Underline);
  io.boolean(63, r.StrikeOut);
  io.i32(436, r.RoomCount);
  // All sixteen slots are copied whatever RoomCount says, and the count is not limited here;
  // roomMembers does that.
  for (std::size_t i = 0; i < kMaxRoom; ++i) io.i32(440 + 4 * i, r.Room[i]);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TMessageAck> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.i32(8, r.TextLength);
  io.i32(12, r.Stamp);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TNamePassword> {
  io.i32(0, r.UserID);
  io.ss(4, 40, r.UserName);
  io.ss(45, 20, r.Password);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TUserRenamed> {
  io.i32(0, r.UserID);
  io.ss(4, 40, r.UserName);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TSysMsg> {
  io.i32(0, r.ID);
  io.ss(4, 10, r.FromName);
  io.i32(16, r.ToID);
  io.i32(20, r.Unused20);
  // The integer at 20 fills the space before the date, which starts on a multiple of eight.
  io.dt(24, r.SendDate);
  io.i32(32, r.Kind);
  io.ss(36, 100, r.Title);
  io.ss(137, 255, r.Content);
  io.i32(396, r.Mode);
  io.i32(400, r.IsRead);
  io.i32(404, r.PlanID);
  io.ss(408, 30, r.TrueFileName);
  io.ss(439, 25, r.FileName);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TSysMsgDelete> {
  io.i32(0, r.ID);
  io.i32(4, r.DeleteOne);
}

// The 213 bytes that TBoardInfo and TBoardData share.
template <class IO, class R>
void boardHead(IO& io, R& r) {
  // The shared part ends at 112 + 101 = 213, which is where the two records part ways.
  io.i32(0, r.ID);
  io.i32(4, r.FromID);
  io.ss(8, 40, r.FromName);
  io.ss(49, 40, r.WhoName);
  io.dt(96, r.CreateDate);
  io.dt(104, r.HintDate);
  io.ss(112, 100, r.Title);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TBoardInfo> {
  boardHead(io, r);
  // Bytes 213 to 215 are left as a gap to align this integer.
  io.i32(216, r.TypeID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TBoardData> {
  boardHead(io, r);
  // Unlike TypeID in TBoardInfo, the content starts straight at 213, since bytes need no
  // alignment. It has to end before 1264.
  textWithLength(io, 213, TBoardData::kContentCapacity, r.Content, 1268, r.ContentLength);
  io.i32(1264, r.TypeID);
  io.ss(1272, 30, r.TrueFileName);
  io.ss(1303, 25, r.FileName);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TWorkData> {
  io.i32(0, r.WorkID);
  io.ss(4, 100, r.Title);
  // The content must fit between 105 and its own length field at 1108, which is 1003 bytes.
  textWithLength(io, 105, TWorkData::kContentCapacity, r.Content, 1108, r.ContentLength);
  io.i32(1112, r.UserID);
  io.ss(1116, 20, r.UserName);
  io.dt(1144, r.CreateDate);
  io.dt(1152, r.WorkDate);
  io.i32(1160, r.TypeID);
  io.i32(1164, r.DeptID);
  io.ss(1168, 255, r.Remark);
  io.ss(1424, 30, r.TrueFileName);
  io.ss(1455, 25, r.FileName);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TWorkInfo> {
  // Starts like TWorkData but has no content, so from UserID on the offsets differ; the two lists
  // cannot be merged.
  io.i32(0, r.WorkID);
  io.ss(4, 100, r.Title);
  io.i32(108, r.UserID);
  io.ss(112, 20, r.UserName);
  io.dt(136, r.CreateDate);
  io.dt(144, r.WorkDate);
  io.i32(152, r.TypeID);
  io.i32(156, r.DeptID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TWorkRow> {
  io.i32(0, r.Index);
  io.i32(4, r.Count);
  auto sub = io.sub(8);
  // The type of r.Work selects the overload that handles the nested part.
  fields(sub, r.Work);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TAddressEcho> {
  io.i32(0, r.UserID);
  io.ss(4, 15, r.LocalIP);
  io.i32(20, r.LocalPort);
  io.ss(24, 15, r.PublicIP);
  io.i32(40, r.PublicPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TPeerConnect> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  // Each address and port pair takes 20 bytes: 16 for the string with its length byte and 4 for
  // the port. The four pairs therefore start at 8, 28, 48 and 68.
  io.ss(8, 15, r.TargetPublicIP);
  io.i32(24, r.TargetPublicPort);
  io.ss(28, 15, r.SenderLocalIP);
  io.i32(44, r.SenderLocalPort);
  io.ss(48, 15, r.SenderPublicIP);
  io.i32(64, r.SenderPublicPort);
  io.ss(68, 15, r.SentToIP);
  io.i32(84, r.SentToPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TPeerProbe> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.ss(8, 15, r.TargetIP);
  io.i32(24, r.TargetPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TPeerConnected> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.ss(8, 15, r.TargetPublicIP);
  io.i32(24, r.TargetPublicPort);
  io.ss(28, 15, r.ReachIP);
  io.i32(44, r.ReachPort);
  io.ss(48, 15, r.SeenIP);
  io.i32(64, r.SeenPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TPeerAddress> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.ss(8, 15, r.SenderLocalIP);
  io.i32(24, r.SenderLocalPort);
  io.ss(28, 15, r.SenderPublicIP);
  io.i32(44, r.SenderPublicPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TMediaRelayRequest> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  // The three flags take one byte each, 8 to 10.
  io.boolean(8, r.AudioSession);
  io.boolean(9, r.VideoAudioChannel);
  io.boolean(10, r.VideoVideoChannel);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TInviteInfo> {
  io.i32(0, r.TargetID);
  io.set(4, r.Added);
  // A set takes 4 + 16 * 4 = 68 bytes however many IDs it holds, so the second one starts at 72.
  io.set(4 + kRecipientSetSize, r.OldSet);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TTypingInfo> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.boolean(8, r.Typing);
  io.set(12, r.Set);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileOffer> {
  io.i32(0, r.ReceiverID);
  io.i32(4, r.SenderID);
  io.ss(8, 32, r.FileKey);
  io.ss(41, 80, r.TransferID);
  // The capacity of 100 must match the cut in fileKeyOf, or the key would be computed from a
  // different name than the one sent.
  io.ss(122, 100, r.FileName);
  io.i64(224, r.FileSize);
  io.boolean(232, r.IsImage);
  // The set fills 236 to 303, directly up to LocalIP.
  io.set(236, r.Room);
  io.ss(304, 15, r.LocalIP);
  io.i32(320, r.LocalPort);
  io.ss(324, 15, r.PublicIP);
  io.i32(340, r.PublicPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileReply> {
  io.i32(0, r.SenderID);
  io.boolean(4, r.Accepted);
  // Starts right after the one-byte flag, at an odd offset, unlike TransferID in the other file
  // records.
  io.ss(5, 80, r.TransferID);
  io.ss(86, 15, r.LocalIP);
  io.i32(104, r.LocalPort);
  io.ss(108, 15, r.PublicIP);
  io.i32(124, r.PublicPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileData> {
  io.i32(0, r.ReceiverID);
  io.ss(4, 80, r.TransferID);
  io.i64(88, r.Offset);
  // Passed on exactly as sent and not compared with the size of Data, which is copied whole either
  // way.
  io.i32(96, r.Length);
  io.bytes(100, r.Data);
  io.bytes(1380, r.Digest);
  // Data runs from 100 to 1379, the digest follows at once, and this counter starts on a multiple
  // of eight.
  io.i64(1400, r.Counter);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileAck> {
  io.i32(0, r.SenderID);
  io.ss(4, 80, r.TransferID);
  io.i64(88, r.EndOffset);
  io.i64(96, r.Counter);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileCancel> {
  io.i32(0, r.ReceiverID);
  io.ss(4, 80, r.TransferID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileAbort> {
  io.i32(0, r.OtherID);
  io.i32(4, r.ByID);
  io.ss(8, 80, r.TransferID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileDone> {
  io.i32(0, r.SenderID);
  io.i32(4, r.ReceiverID);
  io.ss(8, 80, r.TransferID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TFileResume> {
  io.i32(0, r.SenderID);
  io.i32(4, r.ReceiverID);
  io.ss(8, 80, r.TransferID);
  io.i32(92, r.FirstBlock);
  io.i32(96, r.Count);
  // The block map is copied whole, independent of Count.
  io.bytes(100, r.Map);
}

// A channel's addresses at `off`: the local address there, the ports and the public address at
// the offsets given relative to it.
template <class IO, class A>
void channelAddress(IO& io, std::size_t off, A& a, std::size_t localPort, std::size_t publicIP, std::size_t publicPort) {
  // The distances are parameters because the string may start at an odd offset. In TAudioInvite
  // the base 76 puts the port at 92; in TAudioReply the base 9 needs 19 instead of 16 to reach 28.
  io.ss(off, 15, a.LocalIP);
  io.i32(off + localPort, a.LocalPort);
  io.ss(off + publicIP, 15, a.PublicIP);
  io.i32(off + publicPort, a.PublicPort);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TAudioInvite> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.set(8, r.Recipients);
  channelAddress(io, 76, r.Address, 16, 20, 36);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TAudioReply> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.boolean(8, r.Accepted);
  // The string follows the flag directly and ends at 24, so three gap bytes precede the port at
  // 28.
  channelAddress(io, 9, r.Address, 19, 23, 39);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TPeerNotice> {
  // Two IDs and nothing else, so the command code alone tells what the notice means.
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TAudioData> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.bytes(8, r.Data);
  // Stands behind the 260 bytes of Data and is read as a plain integer; it does not shorten the
  // copy.
  io.i32(268, r.DataLen);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TVideoInvite> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.set(8, r.Recipients);
  channelAddress(io, 76, r.Audio, 16, 20, 36);
  // Channel blocks take 40 bytes each, so the video block starts at 76 + 40 = 116.
  channelAddress(io, 116, r.Video, 16, 20, 36);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TVideoReply> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.boolean(8, r.Accepted);
  channelAddress(io, 9, r.Audio, 19, 23, 39);
  // The audio block starts at 9 and ends with its last port at 48 to 51. Video begins aligned at
  // 52, which is why its distances are the plain 16, 20 and 36.
  channelAddress(io, 52, r.Video, 16, 20, 36);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TVideoFormatInfo> {
  io.i32(0, r.TargetID);
  io.bytes(4, r.Format);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TVideoCodecInfo> {
  io.i32(0, r.TargetID);
  io.bytes(4, r.Settings);
}

template <class IO, class R>
void fields(IO& io, R& r) requires std::is_same_v<std::remove_const_t<R>, TVideoData> {
  io.i32(0, r.TargetID);
  io.i32(4, r.SenderID);
  io.i32(8, r.ChunkCount);
  io.i32(12, r.ChunkIndex);
  io.i32(16, r.ChunkSize);
  // Data takes 20 to 479 and is copied in full even when ChunkSize is smaller.
  io.bytes(20, r.Data);
  io.boolean(480, r.KeyFrame);
  io.i32(484, r.FrameNumber);
  io.i32(488, r.FrameSize);
}

}  // namespace

// Both functions take bare pointers, so the caller must supply R::kSize bytes. Clearing the image
// first is essential: the Writer leaves gaps and the tails of short strings alone, and old memory
// would otherwise go out with them.
#define MIRELO_DEFINE_CODEC(R)                        \
  void encodeRecord(const R& r, std::uint8_t* out) {  \
    std::memset(out, 0, R::kSize);                    \
    Writer w(out);                                    \
    fields(w, r);                                     \
  }                                                   \
  void decodeRecord(const std::uint8_t* in, R& r) {   \
    Reader rd(in);                                    \
    fields(rd, r);                                    \
  }
// Expands the macro once for each listed record. A record added to the list also needs a fields
// overload above, or this does not compile.
MIRELO_RECORDS(MIRELO_DEFINE_CODEC)
#undef MIRELO_DEFINE_CODEC

TRecipientSet roomMembers(const TChatMessage& m) {
  // RoomCount may hold whatever was received: 20 is treated as 16 and -3 as 0, which keeps the
  // range inside Room.
  const int n = std::clamp<int>(m.RoomCount, 0, static_cast<int>(kMaxRoom));
  return {m.Room.begin(), m.Room.begin() + n};
}

void setRoomMembers(TChatMessage& m, const TRecipientSet& ids) {
  // Clears IDs left from an earlier, longer list; all sixteen slots are encoded, so they would be
  // sent.
  m.Room.fill(0);
  // IDs after the sixteenth are dropped, and the count is lowered to match.
  const std::size_t n = std::min(ids.size(), kMaxRoom);
  std::copy_n(ids.begin(), n, m.Room.begin());
  m.RoomCount = static_cast<std::int32_t>(n);
}

TMessageAck receiptOf(const TChatMessage& m) {
  TMessageAck a;
  // The two IDs change places, so the receipt goes back to the message's sender.
  a.TargetID = m.SenderID;
  a.SenderID = m.ReceiverID;
  // Copied as it stands. A TMessageAck has no text to measure, so kAutoLength would be sent
  // literally; use a message with its real length, such as a decoded one.
  a.TextLength = m.TextLength;
  a.Stamp = m.Stamp;
  return a;
}

std::string fileKeyOf(const std::string& bareNameUtf8, std::int64_t size) {
  // The name as the offer carries it (GBK, cut to its field), so both sides hash the same bytes.
  const std::string wire = utf8ToGbkCut(bareNameUtf8, 100) + std::to_string(size);
  // The size is appended as decimal digits, so "a.txt" with 12 bytes hashes "a.txt12". The result
  // is 32 upper-case digits, just filling FileKey in TFileOffer.
  return Md5ToHex(Md5OfString(wire), true);
}

}  // namespace mirelo
