// The fixed-layout records of the protocol. Every field sits at a fixed offset; encoders place
// each field explicitly (nothing relies on the compiler's struct layout). Texts are UTF-8 here and
// GBK on the wire; ShortStrings are cut to their capacity on a character boundary, unused bytes
// and padding are written as zero and ignored when read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "protocol/datetime.h"
#include "protocol/md5.h"

namespace mirelo {

// A length field left at kAutoLength is written as the length of the byte or text field it
// describes (in bytes as they go on the wire).
inline constexpr std::int32_t kAutoLength = -1;

// Login request (cmdLogin, client to server).
struct TLoginInfo {
  static constexpr std::size_t kSize = 124;
  std::string UserCode;   // SS[20] @0
  std::string Password;   // SS[20] @21
  std::string StateText;  // SS[20] @42
  std::string LocalIP;    // SS[15] @63
  std::int32_t LocalPort = 0;  // @80
  std::string MachineId;  // SS[30] @84
  bool HasAudioDevice = false;  // @115
  bool HasVideoDevice = false;  // @116
  std::int32_t Version = ProtocolVersion;  // @120
  bool operator==(const TLoginInfo&) const = default;
};

// Login answer (cmdLoginResult, server to client; also a UDP datagram).
struct TLoginResult {
  static constexpr std::size_t kSize = 668;
  std::uint8_t Unused0 = 0;        // @0, never set by the server
  bool Success = false;            // @1
  std::uint8_t AlwaysOne = 1;      // @2
  bool FtpOnServerHost = false;    // @3
  bool FtpEnabled = false;         // @4
  std::string Message;             // SS[80] @5
  std::string UrlName;             // SS[255] @86
  std::string FtpUser;             // SS[20] @342
  std::string FtpPassword;         // SS[20] @363
  std::int32_t FtpPort = 0;        // @384
  std::string FtpHost;             // SS[20] @388
  std::string FtpPath;             // SS[255] @409
  bool operator==(const TLoginResult&) const = default;
};

// Presence change (cmdUserState, both ways).
struct TStateInfo {
  static constexpr std::size_t kSize = 28;
  std::int32_t UserID = 0;         // @0
  std::string StateText;           // SS[20] @4
  bool HasAudioDevice = false;     // @25
  bool HasVideoDevice = false;     // @26
  std::uint8_t StateFlag = 0;      // @27
  bool operator==(const TStateInfo&) const = default;
};

// A department of the directory.
struct TDeptInfo {
  static constexpr std::size_t kSize = 80;
  std::int32_t DeptID = 0;         // @0
  std::int32_t PID = 0;            // @4
  std::string DeptName;            // SS[60] @8
  std::int32_t OrderNumber = 0;    // @72
  std::uint32_t NodeRef = 0;       // @76, 0 on the wire
  bool operator==(const TDeptInfo&) const = default;
};

struct TDeptListItem {
  static constexpr std::size_t kSize = 88;
  std::int32_t Index = 0;          // @0, 1-based
  std::int32_t Count = 0;          // @4
  TDeptInfo Dept;                  // @8
  bool operator==(const TDeptListItem&) const = default;
};

// An account of the directory (and an entry of the server's online table).
struct TEmployeeInfo {
  static constexpr std::size_t kSize = 272;
  std::int32_t UserID = 0;         // @0
  std::int32_t DeptID = 0;         // @4
  std::int32_t ListIndex = 0;      // @8
  std::string UserCode;            // SS[20] @12
  std::string Password;            // SS[20] @33
  std::string UserName;            // SS[40] @54
  std::string Gender = "M";        // SS[1] @95
  std::string StateText;           // SS[20] @97
  std::string JobLevel;            // SS[30] @118
  bool Busy = false;               // @149
  std::int32_t BusySince = 0;      // @152
  std::int32_t LevelID = 0;        // @156
  std::int32_t SendID = 0;         // @160
  std::int32_t BoardID = 0;        // @164
  std::string LocalIP;             // SS[15] @169
  std::int32_t LocalPort = 0;      // @188
  std::string PeerIP;              // SS[15] @192
  std::int32_t PeerPort = 0;       // @208
  std::string MachineId;           // SS[30] @212
  bool HasAudioDevice = false;     // @243
  bool HasVideoDevice = false;     // @244
  std::int32_t LastActive = 0;     // @248
  std::int32_t BeatCount = 0;      // @252
  std::int32_t ThePosition = 0;    // @256
  std::int32_t TreeNodeRef = 0;    // @260, client-side
  std::uint32_t Connection = 0;    // @264, server-side
  std::int32_t ChatSessionRef = 0; // @268, client-side
  bool operator==(const TEmployeeInfo&) const = default;
};

struct TEmployeeListItem {
  static constexpr std::size_t kSize = 280;
  std::int32_t Index = 0;          // @0, 1-based
  std::int32_t Count = 0;          // @4
  TEmployeeInfo Employee;          // @8
  bool operator==(const TEmployeeListItem&) const = default;
};

// cmdHeartbeat from a client: the sender's own ListIndex.
struct THeartbeat {
  static constexpr std::size_t kSize = 4;
  std::int32_t ListIndex = 0;
  bool operator==(const THeartbeat&) const = default;
};

inline constexpr std::int32_t kUndeliveredStamp = 987654321;
inline constexpr std::size_t kMaxRoom = 16;

// A conversation's participants as records carry them: a count and 16 user IDs (68 bytes). Read,
// the count is clamped to 0..16 and only that many IDs are kept; written, at most 16 go out and
// the unused IDs are zero.
using TRecipientSet = std::vector<std::int32_t>;
inline constexpr std::size_t kRecipientSetSize = 68;

// An instant message (cmdChatMessage).
struct TChatMessage {
  static constexpr std::size_t kSize = 504;
  static constexpr std::size_t kTextCapacity = 370;
  // Where the relay reads the stamp without decoding the whole record.
  static constexpr std::size_t kStampAt = 24;
  std::int32_t ReceiverID = 0;     // @0
  std::int32_t SenderID = 0;       // @4
  std::int32_t TextLength = kAutoLength;  // @8
  std::int32_t Unused12 = 0;       // @12
  TDateTime SendTime = 0;          // @16
  std::int32_t Stamp = 0;          // @24
  std::string FontName;            // SS[20] @28
  std::int32_t FontColor = 0;      // @52
  std::int32_t FontSize = 0;       // @56
  bool Bold = false;               // @60
  bool Italic = false;             // @61
  bool Underline = false;          // @62
  bool StrikeOut = false;          // @63
  std::string Text;                // raw cipher bytes @64, up to 370
  std::int32_t RoomCount = 0;      // @436
  std::array<std::int32_t, kMaxRoom> Room{};  // @440
  bool operator==(const TChatMessage&) const = default;
};

// Receipt of a message (cmdMessageStored).
struct TMessageAck {
  static constexpr std::size_t kSize = 16;
  std::int32_t TargetID = 0;
  std::int32_t SenderID = 0;
  std::int32_t TextLength = 0;
  std::int32_t Stamp = 0;
  bool operator==(const TMessageAck&) const = default;
};

// The room of a message as a set (RoomCount clamped to 0..16), and a set written into it.
TRecipientSet roomMembers(const TChatMessage& m);
void setRoomMembers(TChatMessage& m, const TRecipientSet& ids);

// The receipt of `m` from its receiver, as the server and the receiving peer send it.
TMessageAck receiptOf(const TChatMessage& m);

struct TNamePassword {
  static constexpr std::size_t kSize = 68;
  std::int32_t UserID = 0;         // @0
  std::string UserName;            // SS[40] @4
  std::string Password;            // SS[20] @45
  bool operator==(const TNamePassword&) const = default;
};

struct TUserRenamed {
  static constexpr std::size_t kSize = 48;
  std::int32_t UserID = 0;         // @0
  std::string UserName;            // SS[40] @4
  bool operator==(const TUserRenamed&) const = default;
};

// A system message (cmdSysMsgSend from a client, cmdSysMsgItem from the server).
struct TSysMsg {
  static constexpr std::size_t kSize = 472;
  std::int32_t ID = 0;             // @0
  std::string FromName;            // SS[10] @4
  std::int32_t ToID = 0;           // @16
  std::int32_t Unused20 = 0;       // @20
  TDateTime SendDate = 0;          // @24
  std::int32_t Kind = 0;           // @32
  std::string Title;               // SS[100] @36
  std::string Content;             // SS[255] @137
  std::int32_t Mode = 0;           // @396
  std::int32_t IsRead = 0;         // @400
  std::int32_t PlanID = 0;         // @404
  std::string TrueFileName;        // SS[30] @408
  std::string FileName;            // SS[25] @439
  bool operator==(const TSysMsg&) const = default;
};

struct TSysMsgDelete {
  static constexpr std::size_t kSize = 8;
  std::int32_t ID = 0;
  std::int32_t DeleteOne = 0;
  bool operator==(const TSysMsgDelete&) const = default;
};

// Board entry summary (cmdBoardItem; cmdBoardGet request).
struct TBoardInfo {
  static constexpr std::size_t kSize = 224;
  std::int32_t ID = 0;             // @0
  std::int32_t FromID = 0;         // @4
  std::string FromName;            // SS[40] @8
  std::string WhoName;             // SS[40] @49
  TDateTime CreateDate = 0;        // @96
  TDateTime HintDate = 0;          // @104
  std::string Title;               // SS[100] @112
  std::int32_t TypeID = 0;         // @216
  bool operator==(const TBoardInfo&) const = default;
};

// Full board entry (cmdBoardSave, cmdBoardGet answer, cmdBoardDelete). The first 213 bytes are
// those of TBoardInfo.
struct TBoardData {
  static constexpr std::size_t kSize = 1336;
  static constexpr std::size_t kContentCapacity = 1048;
  std::int32_t ID = 0;             // @0
  std::int32_t FromID = 0;         // @4
  std::string FromName;            // SS[40] @8
  std::string WhoName;             // SS[40] @49
  TDateTime CreateDate = 0;        // @96
  TDateTime HintDate = 0;          // @104
  std::string Title;               // SS[100] @112
  std::string Content;             // GBK bytes @213, up to 1048
  std::int32_t TypeID = 0;         // @1264
  std::int32_t ContentLength = kAutoLength;  // @1268
  std::string TrueFileName;        // SS[30] @1272
  std::string FileName;            // SS[25] @1303
  bool operator==(const TBoardData&) const = default;
};

// A work item (cmdWorkSave/Get/Delete/Query from a client; Get and Delete answers).
struct TWorkData {
  static constexpr std::size_t kSize = 1488;
  static constexpr std::size_t kContentCapacity = 999;  // meaningful bytes of the 1000-byte field
  std::int32_t WorkID = 0;         // @0
  std::string Title;               // SS[100] @4
  std::string Content;             // GBK bytes @105, up to 999
  std::int32_t ContentLength = kAutoLength;  // @1108
  std::int32_t UserID = 0;         // @1112
  std::string UserName;            // SS[20] @1116
  TDateTime CreateDate = 0;        // @1144 (query: end of the range)
  TDateTime WorkDate = 0;          // @1152 (query: start of the range; <= 100 = none)
  std::int32_t TypeID = 0;         // @1160
  std::int32_t DeptID = 0;         // @1164
  std::string Remark;              // SS[255] @1168
  std::string TrueFileName;        // SS[30] @1424
  std::string FileName;            // SS[25] @1455
  bool operator==(const TWorkData&) const = default;
};

// Work item summary (cmdWorkSave from the server).
struct TWorkInfo {
  static constexpr std::size_t kSize = 160;
  std::int32_t WorkID = 0;         // @0
  std::string Title;               // SS[100] @4
  std::int32_t UserID = 0;         // @108
  std::string UserName;            // SS[20] @112
  TDateTime CreateDate = 0;        // @136
  TDateTime WorkDate = 0;          // @144
  std::int32_t TypeID = 0;         // @152
  std::int32_t DeptID = 0;         // @156
  bool operator==(const TWorkInfo&) const = default;
};

// One row of a work query answer (cmdWorkQuery from the server).
struct TWorkRow {
  static constexpr std::size_t kSize = 1496;
  std::int32_t Index = 0;          // @0, 1-based
  std::int32_t Count = 0;          // @4
  TWorkData Work;                  // @8
  bool operator==(const TWorkRow&) const = default;
};

// ---- peer packets ----

struct TAddressEcho {
  static constexpr std::size_t kSize = 44;
  std::int32_t UserID = 0;         // @0
  std::string LocalIP;             // SS[15] @4
  std::int32_t LocalPort = 0;      // @20
  std::string PublicIP;            // SS[15] @24
  std::int32_t PublicPort = 0;     // @40
  bool operator==(const TAddressEcho&) const = default;
};

struct TPeerConnect {
  static constexpr std::size_t kSize = 88;
  std::int32_t TargetID = 0;          // @0
  std::int32_t SenderID = 0;          // @4
  std::string TargetPublicIP;         // SS[15] @8
  std::int32_t TargetPublicPort = 0;  // @24
  std::string SenderLocalIP;          // SS[15] @28
  std::int32_t SenderLocalPort = 0;   // @44
  std::string SenderPublicIP;         // SS[15] @48
  std::int32_t SenderPublicPort = 0;  // @64
  std::string SentToIP;               // SS[15] @68
  std::int32_t SentToPort = 0;        // @84
  bool operator==(const TPeerConnect&) const = default;
};

// cmdPeerProbe (33) and cmdPeerProbeRequest (34).
struct TPeerProbe {
  static constexpr std::size_t kSize = 28;
  std::int32_t TargetID = 0;       // @0
  std::int32_t SenderID = 0;       // @4
  std::string TargetIP;            // SS[15] @8
  std::int32_t TargetPort = 0;     // @24
  bool operator==(const TPeerProbe&) const = default;
};

struct TPeerConnected {
  static constexpr std::size_t kSize = 68;
  std::int32_t TargetID = 0;          // @0
  std::int32_t SenderID = 0;          // @4
  std::string TargetPublicIP;         // SS[15] @8
  std::int32_t TargetPublicPort = 0;  // @24
  std::string ReachIP;                // SS[15] @28
  std::int32_t ReachPort = 0;         // @44
  std::string SeenIP;                 // SS[15] @48
  std::int32_t SeenPort = 0;          // @64
  bool operator==(const TPeerConnected&) const = default;
};

struct TPeerAddress {
  static constexpr std::size_t kSize = 48;
  std::int32_t TargetID = 0;          // @0
  std::int32_t SenderID = 0;          // @4
  std::string SenderLocalIP;          // SS[15] @8
  std::int32_t SenderLocalPort = 0;   // @24
  std::string SenderPublicIP;         // SS[15] @28
  std::int32_t SenderPublicPort = 0;  // @44
  bool operator==(const TPeerAddress&) const = default;
};

struct TMediaRelayRequest {
  static constexpr std::size_t kSize = 12;
  std::int32_t TargetID = 0;       // @0
  std::int32_t SenderID = 0;       // @4
  bool AudioSession = false;       // @8
  bool VideoAudioChannel = false;  // @9
  bool VideoVideoChannel = false;  // @10
  bool operator==(const TMediaRelayRequest&) const = default;
};

// ---- conversations (relayed by the server) ----

// cmdInvite: people added to a conversation, and the set they were added to.
struct TInviteInfo {
  static constexpr std::size_t kSize = 140;
  std::int32_t TargetID = 0;       // @0
  TRecipientSet Added;             // @4
  TRecipientSet OldSet;            // @72
  bool operator==(const TInviteInfo&) const = default;
};

// cmdTyping: the sender starts or stops typing in the conversation `Set`.
struct TTypingInfo {
  static constexpr std::size_t kSize = 80;
  std::int32_t TargetID = 0;       // @0
  std::int32_t SenderID = 0;       // @4
  bool Typing = false;             // @8
  TRecipientSet Set;               // @12
  bool operator==(const TTypingInfo&) const = default;
};

// ---- file transfer (peer path, or relayed by the server) ----
// Every record begins with the user ID of its receiver, by which the server relays it.

inline constexpr std::size_t kFileBlock = 1280;
inline constexpr int kResumePiece = 400;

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
  bool operator==(const TFileOffer&) const = default;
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
  bool operator==(const TFileReply&) const = default;
};

struct TFileData {
  static constexpr std::size_t kSize = 1408;
  std::int32_t ReceiverID = 0;   // @0
  std::string TransferID;        // SS[80] @4
  std::int64_t Offset = 0;       // @88
  std::int32_t Length = 0;       // @96, 1..1280
  std::array<std::uint8_t, kFileBlock> Data{};  // @100
  TMd5Digest Digest{};           // @1380, MD5 of the block
  std::int64_t Counter = 0;      // @1400, sender's performance counter at sending
  bool operator==(const TFileData&) const = default;
};

struct TFileAck {
  static constexpr std::size_t kSize = 104;
  std::int32_t SenderID = 0;     // @0
  std::string TransferID;        // SS[80] @4
  std::int64_t EndOffset = 0;    // @88
  std::int64_t Counter = 0;      // @96
  bool operator==(const TFileAck&) const = default;
};

struct TFileCancel {
  static constexpr std::size_t kSize = 88;
  std::int32_t ReceiverID = 0;   // @0
  std::string TransferID;        // SS[80] @4
  bool operator==(const TFileCancel&) const = default;
};

struct TFileAbort {
  static constexpr std::size_t kSize = 92;
  std::int32_t OtherID = 0;      // @0
  std::int32_t ByID = 0;         // @4, the interrupting user
  std::string TransferID;        // SS[80] @8
  bool operator==(const TFileAbort&) const = default;
};

struct TFileDone {
  static constexpr std::size_t kSize = 92;
  std::int32_t SenderID = 0;     // @0
  std::int32_t ReceiverID = 0;   // @4
  std::string TransferID;        // SS[80] @8
  bool operator==(const TFileDone&) const = default;
};

struct TFileResume {
  static constexpr std::size_t kSize = 500;
  std::int32_t SenderID = 0;     // @0
  std::int32_t ReceiverID = 0;   // @4
  std::string TransferID;        // SS[80] @8
  std::int32_t FirstBlock = 0;   // @92
  std::int32_t Count = 0;        // @96, 1..400
  std::array<std::uint8_t, kResumePiece> Map{};  // @100, '0' / '1'
  bool operator==(const TFileResume&) const = default;
};

// The transfer's key: MD5 hex (upper case) of the bare file name (as it goes on the wire) and the
// decimal size.
std::string fileKeyOf(const std::string& bareNameUtf8, std::int64_t size);

// Number of blocks of a file: size div 1280, plus one for a remainder.
inline std::int64_t blockCount(std::int64_t size) {
  return size / static_cast<std::int64_t>(kFileBlock) + (size % static_cast<std::int64_t>(kFileBlock) ? 1 : 0);
}

// The block an end offset acknowledges: end div 1280 - 1 below the size, else the last block.
inline std::int64_t blockOfEnd(std::int64_t end, std::int64_t size) {
  if (end < size) return end / static_cast<std::int64_t>(kFileBlock) - 1;
  return blockCount(size) - 1;
}

// ---- audio and video (invitations, replies and notices through the server; sound packets and
// video chunks on the peer path, or the server when no path is confirmed) ----

// A peer session's reachable addresses as the records carry them (SS[15] addresses).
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
  std::int32_t TargetID = 0;   // @0
  std::int32_t SenderID = 0;   // @4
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
  TChannelAddress Audio;       // @76 SS[15], @92, @96 SS[15], @112
  TChannelAddress Video;       // @116 SS[15], @132, @136 SS[15], @152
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

// ---- encoding ----

class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every record with a codec, the one list: X(R) for each.
#define MIRELO_RECORDS(X)                                                                          \
  X(TLoginInfo) X(TLoginResult) X(TStateInfo) X(TDeptInfo) X(TDeptListItem) X(TEmployeeInfo)     \
  X(TEmployeeListItem) X(THeartbeat) X(TChatMessage) X(TMessageAck) X(TNamePassword)             \
  X(TUserRenamed) X(TSysMsg) X(TSysMsgDelete) X(TBoardInfo) X(TBoardData) X(TWorkData)           \
  X(TWorkInfo) X(TWorkRow) X(TAddressEcho) X(TPeerConnect) X(TPeerProbe) X(TPeerConnected)       \
  X(TPeerAddress) X(TMediaRelayRequest) X(TInviteInfo) X(TTypingInfo) X(TFileOffer)              \
  X(TFileReply) X(TFileData) X(TFileAck) X(TFileCancel) X(TFileAbort) X(TFileDone)               \
  X(TFileResume) X(TAudioInvite) X(TAudioReply) X(TPeerNotice) X(TAudioData) X(TVideoInvite)     \
  X(TVideoReply) X(TVideoFormatInfo) X(TVideoCodecInfo) X(TVideoData)

#define MIRELO_DECLARE_CODEC(R)                     \
  void encodeRecord(const R& r, std::uint8_t* out); \
  void decodeRecord(const std::uint8_t* in, R& r);
MIRELO_RECORDS(MIRELO_DECLARE_CODEC)
#undef MIRELO_DECLARE_CODEC

// The record's wire image, exactly R::kSize bytes.
template <class R>
std::vector<std::uint8_t> encode(const R& r) {
  std::vector<std::uint8_t> out(R::kSize);
  encodeRecord(r, out.data());
  return out;
}

// Writes the record into `out`, which must hold at least R::kSize bytes.
template <class R>
void encodeTo(const R& r, std::span<std::uint8_t> out) {
  if (out.size() < R::kSize) throw RecordError("record buffer too small");
  encodeRecord(r, out.data());
}

// Reads a record from the first R::kSize bytes of `in`.
template <class R>
R decode(std::span<const std::uint8_t> in) {
  if (in.size() < R::kSize) throw RecordError("record too short");
  R r;
  decodeRecord(in.data(), r);
  return r;
}

// Little-endian access to a raw payload, for code that looks at one field only
// (the relay reads the target ID at offset 0).
inline std::int32_t peekInt32(std::span<const std::uint8_t> in, std::size_t offset) {
  if (in.size() < offset + 4) throw RecordError("record too short");
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(in[offset]) |
                                   static_cast<std::uint32_t>(in[offset + 1]) << 8 |
                                   static_cast<std::uint32_t>(in[offset + 2]) << 16 |
                                   static_cast<std::uint32_t>(in[offset + 3]) << 24);
}
inline void pokeInt32(std::span<std::uint8_t> out, std::size_t offset, std::int32_t v) {
  if (out.size() < offset + 4) throw RecordError("record too short");
  auto u = static_cast<std::uint32_t>(v);
  out[offset] = static_cast<std::uint8_t>(u);
  out[offset + 1] = static_cast<std::uint8_t>(u >> 8);
  out[offset + 2] = static_cast<std::uint8_t>(u >> 16);
  out[offset + 3] = static_cast<std::uint8_t>(u >> 24);
}

}  // namespace mirelo
