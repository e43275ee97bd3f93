// Command codes of the client-server protocol and the peer packets, with the payload size of
// every code in each direction. Both programs frame messages from this one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirelo {

inline constexpr std::int32_t ProtocolVersion = 30;

enum Cmd : std::uint8_t {
  cmdLogin = 1,
  cmdUserState = 2,
  cmdLoginResult = 3,
  cmdDeptItem = 4,
  cmdUserItem = 5,
  cmdHeartbeat = 6,
  cmdChatMessage = 7,
  cmdMessageStored = 8,
  cmdFileOffer = 9,
  cmdFileReply = 10,
  cmdFileData = 11,
  cmdFileAck = 12,
  cmdFileCancel = 13,
  cmdFileAbort = 14,
  cmdFileDone = 15,
  cmdFileResume = 16,
  cmdInvite = 17,
  cmdAudioData = 18,
  cmdAudioInvite = 19,
  cmdAudioReply = 20,
  cmdAudioCancel = 21,
  cmdAudioStop = 22,
  cmdVideoInvite = 23,
  cmdVideoCancel = 24,
  cmdVideoReply = 25,
  cmdVideoStop = 26,
  cmdVideoData = 27,
  cmdVideoFormat = 28,
  cmdVideoCodec = 29,
  cmdTyping = 30,
  cmdAddressEcho = 31,
  cmdPeerConnect = 32,
  cmdPeerProbe = 33,
  cmdPeerProbeRequest = 34,
  cmdPeerConnected = 35,
  cmdPeerAddress = 36,
  cmdMediaRelay = 37,
  cmdChangeNamePassword = 38,
  cmdUserRenamed = 39,
  cmdSysMsgItem = 41,
  cmdSysMsgDelete = 42,
  cmdSysMsgSend = 49,
  cmdBoardItem = 53,
  cmdBoardSave = 54,
  cmdBoardGet = 63,
  cmdBoardDelete = 65,
  cmdWorkSave = 67,
  cmdWorkGet = 68,
  cmdWorkDelete = 69,
  cmdWorkQuery = 70,
  // The one-byte keep-alive between peers: the packet is this byte alone.
  PeerKeepAliveByte = 128,
};

// Which way a byte stream or datagram flows; each has its own table of sizes.
enum class Direction : std::uint8_t {
  ClientToServer,  // TCP, read by the server
  ServerToClient,  // TCP, read by a client
  Udp,             // datagrams: to and from the server's UDP endpoint and between peers
};

// What the server does with a code a client sends it.
enum class ServerRole : std::uint8_t {
  None,     // not sent to the server
  Session,  // the session's own: login, presence, heartbeat, change of name and password
  Relay,    // forwarded to the account whose user ID is at kTargetAt; lost when it is offline
  Store,    // forwarded like Relay, and kept for the receiver when it is offline (chat messages)
  Answer,   // answered by the server's services (system messages, board, work log)
};

// Where a relayed or stored record names its receiver.
inline constexpr std::size_t kTargetAt = 0;

struct CommandInfo {
  std::uint8_t code;
  std::string_view name;
  // Payload sizes; -1 where the code does not travel that way.
  int clientToServer;
  int serverToClient;
  int udp;
  ServerRole server;
  // Where the record names its sender's own user ID, which the server checks against the
  // session's account before passing it on; -1 when it names none.
  int senderAt;
};

// The entry for a code, or nullptr for a code that is not part of the protocol at all.
const CommandInfo* commandInfo(std::uint8_t code);

// Payload size of a code in one direction; empty when the code is not in that direction's table.
std::optional<std::size_t> payloadSize(Direction dir, std::uint8_t code);

// The code's name ("cmdLogin"), or "?" for an unknown code.
std::string_view commandName(std::uint8_t code);

// What the server does with the code (None for a code outside the table).
ServerRole serverRole(std::uint8_t code);

// True for the codes the server forwards by the target ID in the first Integer and drops for an
// offline receiver (8..30, 36, 37).
bool isRelayCode(std::uint8_t code);

}  // namespace mirelo
