// The hub's side of a cluster of servers on one database: what the hub tells the other nodes
// (ClusterLink, implemented by server/cluster over Redis) and what it is told by them
// (ClusterEvents, implemented by the hub). Without a link the hub is a single server.
//
// Threads: ClusterLink calls are made from any thread and never block (they queue the work and
// return; answers come back through callbacks on the link's own thread). ClusterEvents calls
// come from the link's thread, one at a time; the hub takes its usual per-account locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirelo::server {

// What other nodes show of an account held here: the fields of its directory record that a
// login, a state change or a rename change.
struct ClusterPresence {
  std::int32_t userId = 0;
  std::string stateText;  // the offline text when the account left
  std::string userName;
  std::string localIP, peerIP, machineId;
  std::int32_t localPort = 0, peerPort = 0;
  bool audio = false, video = false;
};

class ClusterLink {
 public:
  virtual ~ClusterLink() = default;
  // An account logged in here: this node takes it over (a holder elsewhere is told to let it go)
  // and the others are shown its presence.
  virtual void loggedIn(const ClusterPresence& p) = 0;
  // Its presence changed while held here.
  virtual void presenceChanged(const ClusterPresence& p) = 0;
  // It left this node (logout, disconnect, written off); `p.stateText` is the offline text.
  virtual void loggedOut(const ClusterPresence& p) = 0;
  // A rename (and maybe a new password) stored by this node.
  virtual void renamed(std::int32_t userId, const std::string& name, bool passwordChanged) = 0;
  // One whole message (code and record) for an account held by `node`. `done` (may be empty)
  // runs once on the link's thread: true when that node said it took it, false when no node did
  // (gone, the bus away, or no word from it in time).
  virtual void forward(const std::string& node, std::int32_t userId, std::vector<std::uint8_t> message,
                       std::function<void(bool taken)> done) = 0;
  // A message for every online account of the other nodes (except `skipUserId`).
  virtual void broadcast(std::vector<std::uint8_t> message, std::int32_t skipUserId) = 0;
  // This node loaded the directory again: the others reload theirs.
  virtual void directoryReloaded() = 0;
  // A client's UDP address (IPv4, port) echoed here: the other nodes learn that hole-punching
  // packets for it go through this node.
  virtual void addressEchoed(std::uint32_t ip, std::uint16_t port) = 0;
  // A hole-punching datagram for an address that echoed on `node`: that node sends it from its
  // own UDP port (the one the client's NAT lets through).
  virtual void forwardDatagram(const std::string& node, std::uint32_t ip, std::uint16_t port,
                               std::vector<std::uint8_t> datagram) = 0;
  // This node's name as the others know it.
  virtual const std::string& nodeName() const = 0;
};

class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  // Another node holds the account now, showing `p` (p.stateText offline: nobody holds it).
  virtual void remotePresence(const std::string& node, const ClusterPresence& p) = 0;
  // The account is taken over by `node`: its connection here is told and written off.
  virtual void remoteKick(const std::string& node, std::int32_t userId) = 0;
  virtual void remoteRenamed(std::int32_t userId, const std::string& name, bool passwordChanged) = 0;
  // A forwarded message for an account; false when it is not held here (any more).
  virtual bool remoteDeliver(std::int32_t userId, std::vector<std::uint8_t> message) = 0;
  virtual void remoteBroadcast(const std::vector<std::uint8_t>& message, std::int32_t skipUserId) = 0;
  // Every account held by `node` (empty: by any other node) shows offline here: that node died
  // or the bus is away.
  virtual void remoteNodeGone(const std::string& node) = 0;
  // Accounts a node that is gone was delivering stored messages to: what it had taken out and
  // not finished goes back to the store.
  virtual void claimsOrphaned(const std::vector<std::int32_t>& userIds) = 0;
  // A client's UDP address echoed on `node`.
  virtual void remoteAddressEchoed(const std::string& node, std::uint32_t ip, std::uint16_t port) = 0;
  // A hole-punching datagram another node was given for an address that echoed here.
  virtual void remoteDatagram(std::uint32_t ip, std::uint16_t port, const std::vector<std::uint8_t>& datagram) = 0;
  // The accounts held here, as other nodes should see them (after the bus came back).
  virtual std::vector<ClusterPresence> localPresence() = 0;
};

}  // namespace mirelo::server
