/*
 * Pins the command table to a second, hand-written copy of the protocol: payload sizes per
 * direction, relay codes, server roles and sender offsets. Most tests walk all 256 values of a
 * one-byte code, so an unexpected entry fails as well as a missing one. kSizes is shared by the
 * size test and the unknown-code test, so a command added to the protocol needs a row there.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/codes.h"

using namespace mirelo;

namespace {

// Marks a direction in which a code may not travel. It has to differ from 0, which is a valid
// size: code 6 has an empty payload from server to client.
constexpr int no = -1;

// Code 63, for example, carries 224 bytes to the server, 1336 to the client and is not allowed
// over UDP.
struct SizeRow {
  int code;
  int c2s, s2c, udp;
};

// Payload sizes per direction as the protocol defines them.
const SizeRow kSizes[] = {
    {1, 124, no, no},    {2, 28, 28, 28},      {3, no, 668, 668},    {4, no, 88, no},
    {5, no, 280, no},    {6, 4, 0, no},        {7, 504, 504, 504},   {8, 16, 16, 16},
    {9, 344, 344, 344},  {10, 128, 128, 128},  {11, 1408, 1408, 1408}, {12, 104, 104, 104},
    {13, 88, 88, 88},    {14, 92, 92, 92},     {15, 92, 92, 92},     {16, 500, 500, 500},
    {17, 140, 140, 140}, {18, 276, 276, 276},  {19, 116, 116, 116},  {20, 52, 52, 52},
    {21, 8, 8, 8},       {22, 8, 8, 8},        {23, 156, 156, 156},  {24, 8, 8, 8},
    {25, 92, 92, 92},    {26, 8, 8, 8},        {27, 492, 492, 492},  {28, 260, 260, 260},
    {29, 260, 260, 260}, {30, 80, 80, 80},     {31, no, no, 44},     {32, no, no, 88},
    {33, no, no, 28},    {34, no, no, 28},     {35, no, no, 68},     {36, 48, 48, 48},
    {37, 12, 12, 12},    {38, 68, no, no},     {39, no, 48, no},     {41, no, 472, no},
    {42, 8, no, no},     {49, 472, no, no},    {53, no, 224, no},    {54, 1336, no, no},
    {63, 224, 1336, no}, {65, 1336, 1336, no}, {67, 1488, 160, no},  {68, 1488, 1488, no},
    {69, 1488, 1488, no}, {70, 1488, 1496, no}, {128, no, no, 0},
};

// Flattens the optional result to an int. The test is for presence, not value, so a size of 0
// stays 0 and does not become no.
int sizeOf(Direction d, int code) {
  auto s = payloadSize(d, static_cast<std::uint8_t>(code));
  return s ? static_cast<int>(*s) : no;
}

}  // namespace

TEST(CommandTable, EveryCodeHasItsSizeInEachDirection) {
  for (const auto& row : kSizes) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(sizeOf(Direction::ClientToServer, row.code), row.c2s);
    EXPECT_EQ(sizeOf(Direction::ServerToClient, row.code), row.s2c);
    EXPECT_EQ(sizeOf(Direction::Udp, row.code), row.udp);
  }
}

TEST(CommandTable, CodesOutsideTheTableAreUnknownEverywhere) {
  std::set<int> known;
  for (const auto& row : kSizes) known.insert(row.code);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int code = 0; code < 256; ++code) {
    if (known.count(code)) continue;
    SCOPED_TRACE(code);
    EXPECT_EQ(commandInfo(static_cast<std::uint8_t>(code)), nullptr);
    EXPECT_EQ(sizeOf(Direction::ClientToServer, code), no);
    EXPECT_EQ(sizeOf(Direction::ServerToClient, code), no);
    EXPECT_EQ(sizeOf(Direction::Udp, code), no);
  }
}

TEST(CommandTable, RelayCodesAreEightToThirtyAndThePeerAddressCodes) {
  for (int code = 0; code < 256; ++code) {
    // 8 to 30 is 23 codes, and 36 and 37 make 25; 31 to 35 lie between them but must not be
    // relayed.
    bool expected = (code >= 8 && code <= 30) || code == 36 || code == 37;
    EXPECT_EQ(isRelayCode(static_cast<std::uint8_t>(code)), expected) << code;
  }
}

// What the server does with each code a client sends, and where a record names its sender (the
// server refuses it when that is not the session's own account).
TEST(CommandTable, TheServerRelaysStoresOrAnswersEachCodeAndChecksTheNamedSender) {
  using R = ServerRole;
  const std::set<int> session{cmdLogin, cmdUserState, cmdHeartbeat, cmdChangeNamePassword};
  const std::set<int> answered{cmdSysMsgSend, cmdSysMsgDelete, cmdBoardSave, cmdBoardGet, cmdBoardDelete,
                               cmdWorkSave, cmdWorkGet, cmdWorkDelete, cmdWorkQuery};
  // Codes whose record names the sender at offset 4; any other code in the table must report -1.
  const std::set<int> senderAt4{cmdChatMessage, cmdMessageStored, cmdFileOffer, cmdFileAbort, cmdFileDone,
                                cmdFileResume, cmdAudioData, cmdAudioInvite, cmdAudioReply, cmdAudioCancel,
                                cmdAudioStop, cmdVideoInvite, cmdVideoCancel, cmdVideoReply, cmdVideoStop,
                                cmdVideoData, cmdTyping, cmdPeerAddress, cmdMediaRelay};
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const auto c = static_cast<std::uint8_t>(code);
    // The order of these checks matters: the named sets and the chat message come before the relay
    // range, so a code that also counts as a relay code keeps its more specific role. What matches
    // nothing stays None.
    R expected = R::None;
    if (session.count(code)) expected = R::Session;
    else if (answered.count(code)) expected = R::Answer;
    else if (code == cmdChatMessage) expected = R::Store;
    else if (isRelayCode(c)) expected = R::Relay;
    EXPECT_EQ(serverRole(c), expected);
    // Every code the server acts on can come from a client.
    if (expected != R::None) {
      EXPECT_NE(sizeOf(Direction::ClientToServer, code), no);
    }
    // Codes without a table entry have no sender offset to compare, so they are skipped here.
    if (const CommandInfo* info = commandInfo(c)) {
      EXPECT_EQ(info->senderAt, senderAt4.count(code) ? 4 : -1);
    }
  }
}

TEST(CommandTable, NamesAndVersion) {
  EXPECT_EQ(commandName(cmdLogin), "cmdLogin");
  EXPECT_EQ(commandName(cmdWorkQuery), "cmdWorkQuery");
  EXPECT_EQ(commandName(cmdPeerProbe), "cmdPeerProbe");
  // 40 has no row in kSizes; an unknown code gets a placeholder name, not an empty one.
  EXPECT_EQ(commandName(40), "?");
  // Equal by coincidence only.
  EXPECT_EQ(ProtocolVersion, 30);
  // Both values are pinned separately, so a new protocol version must not shift the command code.
  EXPECT_EQ(static_cast<int>(cmdTyping), 30);
}
