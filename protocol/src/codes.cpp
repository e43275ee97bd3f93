/*
 * Keeps one table row per command byte, with its payload size on each channel, the server's role
 * and the offset of the sender's ID, and answers lookups on it. At compile time the rows are
 * spread into a 256-entry index of pointers, so a lookup is a single array access and needs no
 * set-up call. An empty index entry means an unknown code, which the functions report as a null
 * pointer, nullopt, "?" or ServerRole::None. The framing code relies on payloadSize to find where
 * a message ends.
 */
#include "protocol/codes.h"

#include <array>

namespace mirelo {
namespace {

// Marks a channel the command is not defined for. It must stay distinct from 0, which is a valid
// size: a heartbeat from the server is just its code byte.
constexpr int no = -1;
using R = ServerRole;

// code, name, client->server, server->client, UDP, what the server does, sender's ID at
constexpr CommandInfo kCommands[] = {
    {cmdLogin, "cmdLogin", 124, no, no, R::Session, -1},
    {cmdUserState, "cmdUserState", 28, 28, 28, R::Session, -1},
    {cmdLoginResult, "cmdLoginResult", no, 668, 668, R::None, -1},
    {cmdDeptItem, "cmdDeptItem", no, 88, no, R::None, -1},
    {cmdUserItem, "cmdUserItem", no, 280, no, R::None, -1},
    {cmdHeartbeat, "cmdHeartbeat", 4, 0, no, R::Session, -1},
    {cmdChatMessage, "cmdChatMessage", 504, 504, 504, R::Store, 4},
    {cmdMessageStored, "cmdMessageStored", 16, 16, 16, R::Relay, 4},
    {cmdFileOffer, "cmdFileOffer", 344, 344, 344, R::Relay, 4},
    {cmdFileReply, "cmdFileReply", 128, 128, 128, R::Relay, -1},
    {cmdFileData, "cmdFileData", 1408, 1408, 1408, R::Relay, -1},
    {cmdFileAck, "cmdFileAck", 104, 104, 104, R::Relay, -1},
    {cmdFileCancel, "cmdFileCancel", 88, 88, 88, R::Relay, -1},
    {cmdFileAbort, "cmdFileAbort", 92, 92, 92, R::Relay, 4},
    {cmdFileDone, "cmdFileDone", 92, 92, 92, R::Relay, 4},
    {cmdFileResume, "cmdFileResume", 500, 500, 500, R::Relay, 4},
    {cmdInvite, "cmdInvite", 140, 140, 140, R::Relay, -1},
    {cmdAudioData, "cmdAudioData", 276, 276, 276, R::Relay, 4},
    {cmdAudioInvite, "cmdAudioInvite", 116, 116, 116, R::Relay, 4},
    {cmdAudioReply, "cmdAudioReply", 52, 52, 52, R::Relay, 4},
    {cmdAudioCancel, "cmdAudioCancel", 8, 8, 8, R::Relay, 4},
    {cmdAudioStop, "cmdAudioStop", 8, 8, 8, R::Relay, 4},
    {cmdVideoInvite, "cmdVideoInvite", 156, 156, 156, R::Relay, 4},
    {cmdVideoCancel, "cmdVideoCancel", 8, 8, 8, R::Relay, 4},
    {cmdVideoReply, "cmdVideoReply", 92, 92, 92, R::Relay, 4},
    {cmdVideoStop, "cmdVideoStop", 8, 8, 8, R::Relay, 4},
    {cmdVideoData, "cmdVideoData", 492, 492, 492, R::Relay, 4},
    {cmdVideoFormat, "cmdVideoFormat", 260, 260, 260, R::Relay, -1},
    {cmdVideoCodec, "cmdVideoCodec", 260, 260, 260, R::Relay, -1},
    {cmdTyping, "cmdTyping", 80, 80, 80, R::Relay, 4},
    {cmdAddressEcho, "cmdAddressEcho", no, no, 44, R::None, -1},
    {cmdPeerConnect, "cmdPeerConnect", no, no, 88, R::None, -1},
    {cmdPeerProbe, "cmdPeerProbe", no, no, 28, R::None, -1},
    {cmdPeerProbeRequest, "cmdPeerProbeRequest", no, no, 28, R::None, -1},
    {cmdPeerConnected, "cmdPeerConnected", no, no, 68, R::None, -1},
    {cmdPeerAddress, "cmdPeerAddress", 48, 48, 48, R::Relay, 4},
    {cmdMediaRelay, "cmdMediaRelay", 12, 12, 12, R::Relay, 4},
    {cmdChangeNamePassword, "cmdChangeNamePassword", 68, no, no, R::Session, -1},
    {cmdUserRenamed, "cmdUserRenamed", no, 48, no, R::None, -1},
    {cmdSysMsgItem, "cmdSysMsgItem", no, 472, no, R::None, -1},
    {cmdSysMsgDelete, "cmdSysMsgDelete", 8, no, no, R::Answer, -1},
    {cmdSysMsgSend, "cmdSysMsgSend", 472, no, no, R::Answer, -1},
    {cmdBoardItem, "cmdBoardItem", no, 224, no, R::None, -1},
    {cmdBoardSave, "cmdBoardSave", 1336, no, no, R::Answer, -1},
    {cmdBoardGet, "cmdBoardGet", 224, 1336, no, R::Answer, -1},
    {cmdBoardDelete, "cmdBoardDelete", 1336, 1336, no, R::Answer, -1},
    {cmdWorkSave, "cmdWorkSave", 1488, 160, no, R::Answer, -1},
    {cmdWorkGet, "cmdWorkGet", 1488, 1488, no, R::Answer, -1},
    {cmdWorkDelete, "cmdWorkDelete", 1488, 1488, no, R::Answer, -1},
    {cmdWorkQuery, "cmdWorkQuery", 1488, 1496, no, R::Answer, -1},
    {PeerKeepAliveByte, "PeerKeepAliveByte", no, no, 0, R::None, -1},
};

// Direct lookup by code byte.
constexpr std::array<const CommandInfo*, 256> buildIndex() {
  // The braces set all 256 entries to null, which is how unknown codes are recognised. Codes must
  // be unique: if two rows shared one, the later row would silently replace the earlier.
  std::array<const CommandInfo*, 256> idx{};
  for (const auto& c : kCommands) idx[c.code] = &c;
  return idx;
}
// The pointers refer to kCommands, which has static storage, so they stay valid for the whole run.
constexpr auto kIndex = buildIndex();

}  // namespace

// Null for a code without a row, so test the result before use. A uint8_t cannot exceed 255, hence
// no range check.
const CommandInfo* commandInfo(std::uint8_t code) { return kIndex[code]; }

// The size leaves out the code byte. For cmdHeartbeat it is 4 from client to server, 0 from server
// to client and nullopt over UDP.
std::optional<std::size_t> payloadSize(Direction dir, std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  if (!c) return std::nullopt;
  // A direction other than the two TCP ones falls through to the UDP column.
  int n = dir == Direction::ClientToServer   ? c->clientToServer
          : dir == Direction::ServerToClient ? c->serverToClient
                                             : c->udp;
  // The -1 has to be caught before the cast, which would turn it into a huge size.
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::string_view commandName(std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  return c ? c->name : std::string_view("?");
}

// None is returned for unknown codes as well as for rows marked None, so this cannot tell whether
// a code exists.
ServerRole serverRole(std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  return c ? c->server : ServerRole::None;
}

bool isRelayCode(std::uint8_t code) { return serverRole(code) == ServerRole::Relay; }

}  // namespace mirelo
