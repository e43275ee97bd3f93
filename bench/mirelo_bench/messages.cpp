// The messages of mirelo-bench's simulated clients (see messages.h).
#include "bench/mirelo_bench/messages.h"

#include "protocol/codes.h"
#include "protocol/presence.h"
#include "protocol/records.h"

namespace mirelo::bench {

// Fills a protocol record and hands it with its command code to buildMessage; logins, states and
// heartbeats are built anew on each call, while a chat message is built once and then copied and
// stamped by make().
Bytes loginMessage(const std::string& code, const std::string& password) {
  TLoginInfo li;
  li.UserCode = code;
  li.Password = password;
  li.StateText = std::string(presence::kOnline);
  li.LocalIP = "127.0.0.1";
  li.LocalPort = 0;
  li.MachineId = "bench";
  li.Version = ProtocolVersion;
  return buildMessage(cmdLogin, li);
}

// make() changes only the first 16 text bytes of a copy, so `size` must be at least 16.
ChatTemplate::ChatTemplate(std::int32_t to, std::int32_t from, int size, std::int32_t stamp,
                           const std::vector<std::int32_t>& room) {
  TChatMessage m;
  m.ReceiverID = to;
  m.SenderID = from;
  m.TextLength = size;
  m.Stamp = stamp;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Text.assign(static_cast<std::size_t>(size), 'x');
  m.RoomCount = static_cast<std::int32_t>(room.size());
  // Room takes 16 ids at most; scenarioMixed stays within that with the sender and up to 15
  // members.
  for (std::size_t i = 0; i < room.size() && i < 16; ++i) m.Room[i] = room[i];
  bytes = buildMessage(cmdChatMessage, m);
}

Bytes stateMessage(std::int32_t userId, const std::string& text) {
  TStateInfo s;
  s.UserID = userId;
  s.StateText = text;
  s.HasAudioDevice = false;
  s.HasVideoDevice = false;
  return buildMessage(cmdUserState, s);
}

Bytes heartbeat(const Client& c) { return buildMessage(cmdHeartbeat, THeartbeat{c.index}); }

}  // namespace mirelo::bench
