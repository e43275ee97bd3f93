// The online table: every account of the organisation with its session state (presence, the
// address it is seen at, its connection, the guard), built from an organisation snapshot and
// swapped whole on reload with the sessions carried over. An account's state changes only through
// its methods below (a session attached here or on another node, the ways it goes offline); the
// hub tells the others what each returns.
//
// Threads: the table itself is immutable once built; each account's session fields are guarded
// by the account's own mutex, never held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/records.h"
#include "server/org/org.h"
#include "server/sessions/cluster_link.h"

namespace mirelo::server {

class Connection;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct OnlineAccount {
  std::shared_ptr<const OrgSnapshot> org;  // keeps `info` alive
  const Account* info = nullptr;           // the fields that only a reload changes
  std::int32_t listIndex = 0;              // its place in the directory

  mutable std::mutex m;
  std::string userName;
  std::string storedPassword;
  std::string stateText;
  std::string localIP, peerIP, machineId;
  std::int32_t localPort = 0, peerPort = 0;
  bool audio = false, video = false;
  std::weak_ptr<Connection> conn;
  std::string heldBy;  // another node of the cluster holds it (no connection here)
  std::uint32_t lastActive = 0, beatCount = 0;
  bool busy = false;
  std::uint32_t busySince = 0;

  std::int32_t id() const { return info->userId; }
  bool offline() const;
  bool guarded(std::uint32_t now, std::chrono::milliseconds limit) const {
    return busy && now - busySince < static_cast<std::uint32_t>(limit.count());
  }

  // ---- state changes: each is called with `m` held and returns what the others are to be shown ----
  struct Presence {
    std::string stateText;
    bool audio = false, video = false;
  };
  // A login on this node: the session of `c`, seen at peerIP:peerPort, showing what the login
  // names; guarded from `now` until the login sequence is out.
  Presence attachLocal(std::weak_ptr<Connection> c, std::string peerIP, std::int32_t peerPort, const TLoginInfo& login,
                       std::uint32_t now);
  // Written off while its connection stayed open, it spoke again: online, as it was before.
  Presence reattachLocal(std::weak_ptr<Connection> c, std::string peerIP, std::int32_t peerPort);
  // Its login sequence is out: the guard ends.
  void loginDone(std::uint32_t now);
  // Its own session set its presence.
  void changeState(const TStateInfo& s);
  // Another node holds it now, showing `p`.
  Presence attachRemote(const std::string& node, const ClusterPresence& p, std::uint32_t now);
  // Its session ended (logout, a lost connection, another login on that connection, its node said
  // so or is gone): nothing of it is kept.
  Presence logOut();
  // A newer login took it over: on this node (`node` empty; guarded from `now` for the login that
  // follows) or on `node`. The old session's devices are still shown with the offline text.
  Presence takenOver(const std::string& node, std::uint32_t now);
  // Silent too long: offline, and no longer guarded; its local address and devices are kept, so
  // that a heartbeat on the same connection brings it back as it was (reattachLocal).
  Presence writeOff();
  // This account's cmdUserItem at position `index` of `count`. Every login sends every account,
  // so the encoded message is kept and reused until one of the fields it shows has changed.
  SharedBytes directoryItem(std::int32_t index, std::int32_t count) const;

 private:
  // The fields a login and another node's presence both set.
  void show(const std::string& state, const std::string& local, std::int32_t localPortNo, const std::string& machine,
            bool hasAudio, bool hasVideo);
  Presence shown() const { return {stateText, audio, video}; }
  // Offline with no address, connection or holder (what logOut and takenOver share).
  void leave();

  struct Shown {
    std::string userName, stateText, localIP, peerIP, machineId;
    std::int32_t localPort = 0, peerPort = 0;
    bool audio = false, video = false;
    std::int32_t index = 0, count = 0;
    bool operator==(const Shown&) const = default;
  };
  mutable SharedBytes item_;
  mutable Shown itemShows_;

  // The record as clients get it: no password, no server-side fields.
  TEmployeeInfo publicRecordLocked() const;
};

struct OnlineTable {
  std::shared_ptr<const OrgSnapshot> org = std::make_shared<OrgSnapshot>();
  std::vector<std::shared_ptr<OnlineAccount>> accounts;  // in directory order
  std::unordered_map<std::int32_t, std::size_t> byId;
  std::unordered_map<std::string, std::vector<std::size_t>> byCode;

  // Every account of `org`, offline.
  static std::shared_ptr<OnlineTable> build(std::shared_ptr<const OrgSnapshot> org);
  // Carries the session fields of `old`'s accounts over to this table's accounts of the same ID
  // (their LastActive becomes 0). Returns the addresses of online accounts that are gone.
  std::vector<std::pair<std::string, std::int32_t>> carryOver(const OnlineTable& old);
  std::shared_ptr<OnlineAccount> byUserId(std::int32_t userId) const;
};

}  // namespace mirelo::server
