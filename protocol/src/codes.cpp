#include "protocol/codes.h"

#include <array>

namespace mirelo {
namespace {

constexpr int no = -1;

// code, name, client->server, server->client, UDP, relayed
constexpr CommandInfo kCommands[] = {
    {cmdLogin, "cmdLogin", 124, no, no, false},
    {cmdUserState, "cmdUserState", 28, 28, 28, false},
    {cmdLoginResult, "cmdLoginResult", no, 668, 668, false},
    {cmdDeptItem, "cmdDeptItem", no, 88, no, false},
    {cmdUserItem, "cmdUserItem", no, 280, no, false},
    {cmdHeartbeat, "cmdHeartbeat", 4, 0, no, false},
    {cmdChatMessage, "cmdChatMessage", 504, 504, 504, false},
    {cmdMessageStored, "cmdMessageStored", 16, 16, 16, true},
    {cmdFileOffer, "cmdFileOffer", 344, 344, 344, true},
    {cmdFileReply, "cmdFileReply", 128, 128, 128, true},
    {cmdFileData, "cmdFileData", 1408, 1408, 1408, true},
    {cmdFileAck, "cmdFileAck", 104, 104, 104, true},
    {cmdFileCancel, "cmdFileCancel", 88, 88, 88, true},
    {cmdFileAbort, "cmdFileAbort", 92, 92, 92, true},
    {cmdFileDone, "cmdFileDone", 92, 92, 92, true},
    {cmdFileResume, "cmdFileResume", 500, 500, 500, true},
    {cmdInvite, "cmdInvite", 140, 140, 140, true},
    {cmdAudioData, "cmdAudioData", 276, 276, 276, true},
    {cmdAudioInvite, "cmdAudioInvite", 116, 116, 116, true},
    {cmdAudioReply, "cmdAudioReply", 52, 52, 52, true},
    {cmdAudioCancel, "cmdAudioCancel", 8, 8, 8, true},
    {cmdAudioStop, "cmdAudioStop", 8, 8, 8, true},
    {cmdVideoInvite, "cmdVideoInvite", 156, 156, 156, true},
    {cmdVideoCancel, "cmdVideoCancel", 8, 8, 8, true},
    {cmdVideoReply, "cmdVideoReply", 92, 92, 92, true},
    {cmdVideoStop, "cmdVideoStop", 8, 8, 8, true},
    {cmdVideoData, "cmdVideoData", 492, 492, 492, true},
    {cmdVideoFormat, "cmdVideoFormat", 260, 260, 260, true},
    {cmdVideoCodec, "cmdVideoCodec", 260, 260, 260, true},
    {cmdTyping, "cmdTyping", 80, 80, 80, true},
    {cmdAddressEcho, "cmdAddressEcho", no, no, 44, false},
    {cmdPeerConnect, "cmdPeerConnect", no, no, 88, false},
    {cmdPeerProbe, "cmdPeerProbe", no, no, 28, false},
    {cmdPeerProbeRequest, "cmdPeerProbeRequest", no, no, 28, false},
    {cmdPeerConnected, "cmdPeerConnected", no, no, 68, false},
    {cmdPeerAddress, "cmdPeerAddress", 48, 48, 48, true},
    {cmdMediaRelay, "cmdMediaRelay", 12, 12, 12, true},
    {cmdChangeNamePassword, "cmdChangeNamePassword", 68, no, no, false},
    {cmdUserRenamed, "cmdUserRenamed", no, 48, no, false},
    {cmdSysMsgItem, "cmdSysMsgItem", no, 472, no, false},
    {cmdSysMsgDelete, "cmdSysMsgDelete", 8, no, no, false},
    {cmdSysMsgSend, "cmdSysMsgSend", 472, no, no, false},
    {cmdBoardItem, "cmdBoardItem", no, 224, no, false},
    {cmdBoardSave, "cmdBoardSave", 1336, no, no, false},
    {cmdBoardGet, "cmdBoardGet", 224, 1336, no, false},
    {cmdBoardDelete, "cmdBoardDelete", 1336, 1336, no, false},
    {cmdWorkSave, "cmdWorkSave", 1488, 160, no, false},
    {cmdWorkGet, "cmdWorkGet", 1488, 1488, no, false},
    {cmdWorkDelete, "cmdWorkDelete", 1488, 1488, no, false},
    {cmdWorkQuery, "cmdWorkQuery", 1488, 1496, no, false},
    {PeerKeepAliveByte, "PeerKeepAliveByte", no, no, 0, false},
};

// Direct lookup by code byte.
constexpr std::array<const CommandInfo*, 256> buildIndex() {
  std::array<const CommandInfo*, 256> idx{};
  for (const auto& c : kCommands) idx[c.code] = &c;
  return idx;
}
constexpr auto kIndex = buildIndex();

}  // namespace

const CommandInfo* commandInfo(std::uint8_t code) { return kIndex[code]; }

std::optional<std::size_t> payloadSize(Direction dir, std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  if (!c) return std::nullopt;
  int n = dir == Direction::ClientToServer   ? c->clientToServer
          : dir == Direction::ServerToClient ? c->serverToClient
                                             : c->udp;
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::string_view commandName(std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  return c ? c->name : std::string_view("?");
}

bool isRelayCode(std::uint8_t code) {
  const CommandInfo* c = kIndex[code];
  return c && c->relayed;
}

}  // namespace mirelo
