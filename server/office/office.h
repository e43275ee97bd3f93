// The stored parts of a session: messages kept for offline receivers (offline_store.cpp), system
// messages (system_messages.cpp), board entries (board.cpp) and work items (work_log.cpp).
// Everything is read from and written to the database with bound parameters; every date a
// statement compares with is computed here and bound, so that every database kind gives the
// same answers.
//
// Permissions are checked here, against the account bound to the requesting connection: the
// sender of a system message, the author of a board entry and the owner of a work item are that
// account, whatever the record says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <span>
#include <string>

#include "protocol/datetime.h"
#include "protocol/records.h"
#include "server/core/db.h"
#include "server/org/org.h"
#include "server/sessions/services.h"

namespace mirelo::server {

struct OfficeSettings {
  // Key of the string cipher over stored message bodies ([ServerInfo] MsgKey). Existing
  // databases hold bodies under the default.
  std::string msgKey = "WUZLA";
  // Stored messages sent at one login; the rest wait for the next one. A connection whose queue
  // passes the sessions' bound (8 MB, some 16 000 messages) is closed, and what was taken out of
  // the store for it would be lost.
  std::size_t deliverLimit = 8000;
  // One node of several on this database: a claim on a stored message left by a login that
  // broke off is released only when its node is known to be gone (releaseClaims), never at a
  // login, since another node may be delivering it right now.
  bool cluster = false;
  // The clock (local wall-clock time); tests move it.
  std::function<TDateTime()> now = [] { return nowDateTime(); };
};

class OfficeServices : public SessionServices {
 public:
  OfficeServices(Database& db, const Organisation& org, OfficeSettings settings = {});

  void storeMessage(const TChatMessage& message) override;
  void afterLogin(const Requester& who, SessionOutput& out) override;
  void pushSystemMessages(const Requester& who, SessionOutput& out) override;
  void request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload,
               SessionOutput& out) override;
  void releaseClaims(const std::vector<std::int32_t>& receivers) override;

  // The parts of afterLogin, in its order.
  void pushBoardSummaries(const Requester& who, SessionOutput& out);
  void deliverStoredMessages(const Requester& who, SessionOutput& out);
  void pushWorkSummaries(const Requester& who, SessionOutput& out);

  void saveSysMsg(const Requester& who, const TSysMsg& m, SessionOutput& out);
  void deleteSysMsg(const Requester& who, const TSysMsgDelete& d);
  void saveBoard(const Requester& who, TBoardData b, SessionOutput& out);
  void getBoard(const TBoardInfo& b, SessionOutput& out);
  void deleteBoard(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out);
  void saveWork(const Requester& who, TWorkData w, SessionOutput& out);
  void getWork(const Requester& who, const TWorkData& w, SessionOutput& out);
  void deleteWork(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out);
  void queryWork(const Requester& who, const TWorkData& filter, SessionOutput& out);

 private:
  // The system messages of `userId`, sent through `send`.
  void sendSystemMessages(std::int32_t userId, const std::function<void(std::vector<std::uint8_t>)>& send);
  // Deletes delivered rows of TMessage.
  void deleteStored(const std::vector<int>& ids);
  // Stored rows being delivered are marked claimed (IsRead 'C'), so that no other login takes
  // them meanwhile; one not written goes back to '0'.
  std::vector<int> claimStored(const std::vector<int>& ids);
  void unclaimStored(const std::vector<int>& ids);
  static constexpr std::size_t kDeleteBatch = 100;
  // `deptId` and every department below it.
  std::vector<std::int32_t> deptSubtree(std::int32_t deptId) const { return org_.snapshot()->subtree(deptId); }

  Database& db_;
  const Organisation& org_;
  OfficeSettings settings_;
  // Receivers whose stored messages this process is delivering now.
  std::mutex deliveringMutex_;
  std::unordered_map<std::int32_t, int> delivering_;
};

// Text stored in TMessage.Room: the participants from the last to the first, each followed by
// a comma; and the participants read back from it in the order they stand there.
std::string roomText(const TChatMessage& m);
void parseRoom(std::string_view text, TChatMessage& m);

// A LIKE pattern that finds `text` anywhere, with the wildcard characters of `text` escaped by
// '!' (the statement says ESCAPE '!'), so that what a user typed matches itself.
std::string containsPattern(std::string_view text, DbKind kind);

}  // namespace mirelo::server
