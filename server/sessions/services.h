// What the sessions offer the stored services (server/office) and what they expect of them:
// the requesting account, the way answers and pushes go out, and the services themselves. The
// office sees only this header, never the hub.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/records.h"

namespace mirelo::server {

// The requesting account as services see it (its values when the request arrived).
struct Requester {
  std::int32_t userId = 0, deptId = 0, levelId = 0, sendId = 0, boardId = 0;
  std::string userCode, userName;
};

// How a service answers and pushes. Safe from any thread. Gaps are the pauses old clients
// expect after each message of a bulk send; they apply only when pacing is on.
class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  // To the requesting connection.
  virtual void reply(std::vector<std::uint8_t> message, int gapMs) = 0;
  // To the requesting connection, for messages whose stored copy goes only once they are out
  // (stored chat messages). `done` runs once, on a worker thread (it may use the database):
  // with true when the message has been written to the socket whole (the write completed), with
  // false when the connection closed before that.
  virtual void replyTracked(std::vector<std::uint8_t> message, int gapMs, std::function<void(bool written)> done) = 0;
  // To one account's connection; false when the account is not online.
  virtual bool sendTo(std::int32_t userId, std::vector<std::uint8_t> message, int gapMs) = 0;
  // To every online account except `skipUserId` (0: nobody skipped).
  virtual void broadcast(std::vector<std::uint8_t> message, int gapMs, std::int32_t skipUserId = 0) = 0;
  virtual bool isOnline(std::int32_t userId) = 0;
  // The requester's current account values (ones a rename changed included).
  virtual std::optional<Requester> account(std::int32_t userId) = 0;
  // A part of the request failed without ending it (the rest goes on): the log gets a line with
  // the request's code, the account and `error`.
  virtual void failed(const std::string& error) = 0;
};

// The stored parts of a session: the offline message store and the office requests. Every call
// runs on a worker thread and may block on the database; the requesting connection reads its
// next message only after the call returned. An exception abandons the request without an
// answer; the hub writes it to the log (code, account, the error's text).
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // A chat message for somebody who cannot take it now.
  virtual void storeMessage(const TChatMessage& message) = 0;
  // After a login's directory and presence broadcast: the board summaries, the stored messages
  // (each deleted once it has been written to the socket) and the user's work summaries, in that
  // order.
  virtual void afterLogin(const Requester& who, SessionOutput& out) = 0;
  // Every 11th heartbeat: the user's system messages.
  virtual void pushSystemMessages(const Requester& who, SessionOutput& out) = 0;
  // The office requests: the codes the code table marks ServerRole::Answer (cmdSysMsgSend,
  // cmdSysMsgDelete, cmdBoardSave/Get/Delete, cmdWorkSave/Get/Delete/Query).
  virtual void request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload,
                       SessionOutput& out) = 0;
  // The node that held these accounts is gone: stored messages it had taken out for delivery
  // and not finished are handed out again at the next login.
  virtual void releaseClaims(const std::vector<std::int32_t>& /*receivers*/) {}
};

}  // namespace mirelo::server
