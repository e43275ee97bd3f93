// The hub in a cluster: what it tells the link about accounts held here, and how it applies
// what other nodes tell it. An account held by another node stays in the online table with that
// node's name in `heldBy` and no connection; broadcasts pass it by, and messages for it are
// forwarded to its node.
#include <algorithm>

#include "protocol/framing.h"
#include "protocol/text.h"
#include "server/sessions/connection.h"
#include "server/sessions/hub.h"
#include "server/sessions/online_table.h"

namespace mirelo::server {

using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

namespace {

SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

}  // namespace

ClusterPresence SessionHub::presenceOf(const OnlineAccount& a) const {
  ClusterPresence p;
  p.userId = a.id();
  std::lock_guard lock(a.m);
  p.stateText = a.stateText;
  p.userName = a.userName;
  p.localIP = a.localIP;
  p.peerIP = a.peerIP;
  p.machineId = a.machineId;
  p.localPort = a.localPort;
  p.peerPort = a.peerPort;
  p.audio = a.audio;
  p.video = a.video;
  return p;
}

void SessionHub::clusterLoggedIn(const OnlineAccount& a) {
  if (cluster_) cluster_->loggedIn(presenceOf(a));
}

void SessionHub::clusterPresence(const OnlineAccount& a) {
  if (cluster_) cluster_->presenceChanged(presenceOf(a));
}

void SessionHub::clusterLoggedOut(const OnlineAccount& a) {
  if (!cluster_) return;
  ClusterPresence p = presenceOf(a);
  p.stateText = kOfflineText;
  cluster_->loggedOut(p);
}

bool SessionHub::clusterForward(const OnlineAccount& target, Bytes message, std::function<void(bool)> done) {
  if (!cluster_) return false;
  std::string node;
  {
    std::lock_guard lock(target.m);
    if (target.offline()) return false;
    node = target.heldBy;
  }
  if (node.empty()) return false;
  cluster_->forward(node, target.id(), std::move(message), [done = std::move(done)](bool taken) {
    if (done) done(taken);
  });
  return true;
}

class SessionHub::ClusterSide : public ClusterEvents {
 public:
  explicit ClusterSide(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}

  void remotePresence(const std::string& node, const ClusterPresence& p) override {
    auto hub = hub_.lock();
    if (!hub) return;
    auto a = hub->accountById(p.userId);
    if (!a) return;
    OnlineAccount::Presence shown;
    {
      std::lock_guard lock(a->m);
      // Held here: which node keeps it is settled by the take-over (a kick), not by presence.
      if (a->heldBy.empty() && !a->offline() && a->conn.lock()) return;
      if (p.stateText == kOfflineText) {
        // A late word from a node that no longer holds it.
        if (a->heldBy != node) return;
        shown = a->logOut();
      } else {
        shown = a->attachRemote(node, p, tick());
      }
    }
    hub->broadcastState(p.userId, shown.stateText, shown.audio, shown.video, hub->gap(30));
  }

  void remoteKick(const std::string& node, std::int32_t userId) override {
    auto hub = hub_.lock();
    if (!hub) return;
    auto a = hub->accountById(userId);
    if (!a) return;
    std::shared_ptr<Connection> c;
    OnlineAccount::Presence gone;
    {
      std::lock_guard lock(a->m);
      if (!a->heldBy.empty()) return;
      c = a->conn.lock();
      if (!c) return;
      gone = a->takenOver(node, tick());
    }
    // As for a second login on this node: the old connection is told and no longer speaks for
    // the account; the new holder's presence follows on the bus.
    hub->tellKicked(*c);
    hub->broadcastState(userId, gone.stateText, gone.audio, gone.video, hub->gap(10));
  }

  void remoteRenamed(std::int32_t userId, const std::string& name, bool passwordChanged) override {
    auto hub = hub_.lock();
    if (!hub) return;
    auto a = hub->accountById(userId);
    if (!a) return;
    {
      std::lock_guard lock(a->m);
      a->userName = name;
    }
    TUserRenamed r;
    r.UserID = userId;
    r.UserName = name;
    hub->broadcast(share(buildMessage(cmdUserRenamed, r)), hub->gap(10));
    if (!passwordChanged) return;
    // The new password's hash is read from the database, not carried on the bus.
    hub->postWork([weak = hub_, a] {
      auto hub = weak.lock();
      if (!hub) return;
      try {
        if (auto stored = hub->store_->storedPassword(a->id())) {
          std::lock_guard lock(a->m);
          a->storedPassword = *stored;
        }
      } catch (const std::exception& e) {
        hub->failed(cmdChangeNamePassword, a->info->userCode, e.what());
      }
    });
  }

  bool remoteDeliver(std::int32_t userId, Bytes message) override {
    auto hub = hub_.lock();
    if (!hub || message.empty()) return false;
    auto a = hub->accountById(userId);
    std::shared_ptr<Connection> to;
    if (a) {
      std::lock_guard lock(a->m);
      if (!a->offline() && a->heldBy.empty()) to = a->conn.lock();
    }
    if (message[0] == cmdChatMessage && message.size() >= 1 + TChatMessage::kSize) {
      // Relayed as it came; the whole record (its text converted) is read only where it is kept.
      if (!to || peekInt32(std::span(message).subspan(1), 24) == kUndeliveredStamp) {  // Stamp
        TChatMessage msg = decode<TChatMessage>(std::span(message).subspan(1));
        // Not here (any more), or its sender could not reach it directly: kept for the next login,
        // as the sender's node would have done.
        if (!hub->services_) return to != nullptr;
        hub->postWork([weak = hub_, msg, a, checkSilence = to != nullptr] {
          auto hub = weak.lock();
          if (!hub) return;
          try {
            hub->services_->storeMessage(msg);
          } catch (const std::exception& e) {
            hub->failed(cmdChatMessage, a ? a->info->userCode : std::to_string(msg.ReceiverID), e.what());
          }
          if (checkSilence && a) hub->writeOffIfSilent(*a);
        });
        return true;
      }
    }
    if (!to) return false;
    to->sendNow(share(std::move(message)));
    return true;
  }

  void remoteBroadcast(const Bytes& message, std::int32_t skipUserId) override {
    auto hub = hub_.lock();
    if (!hub) return;
    auto skip = skipUserId ? hub->accountById(skipUserId) : nullptr;
    hub->broadcast(share(message), hub->gap(10), skip.get());
  }

  void remoteNodeGone(const std::string& node) override {
    auto hub = hub_.lock();
    if (!hub) return;
    auto t = hub->table();
    std::vector<std::int32_t> orphaned;
    for (auto& a : t->accounts) {
      OnlineAccount::Presence shown;
      {
        std::lock_guard lock(a->m);
        if (a->heldBy.empty() || (!node.empty() && a->heldBy != node)) continue;
        shown = a->logOut();
      }
      if (!node.empty()) orphaned.push_back(a->id());
      hub->broadcastState(a->id(), shown.stateText, shown.audio, shown.video, hub->gap(30));
    }
    // Only a node known dead: while the bus is away the others go on delivering.
    if (!orphaned.empty()) claimsOrphaned(orphaned);
  }

  void claimsOrphaned(const std::vector<std::int32_t>& userIds) override {
    auto hub = hub_.lock();
    if (!hub || !hub->services_ || userIds.empty()) return;
    hub->postWork([weak = hub_, userIds] {
      auto hub = weak.lock();
      if (!hub) return;
      try {
        hub->services_->releaseClaims(userIds);
      } catch (const std::exception& e) {
        hub->failed(cmdChatMessage, {}, e.what());
      }
    });
  }

  void remoteAddressEchoed(const std::string& node, std::uint32_t ip, std::uint16_t port) override {
    if (auto hub = hub_.lock()) hub->udp_.remoteEcho(node, ip, port);
  }

  void remoteDatagram(std::uint32_t ip, std::uint16_t port, const Bytes& datagram) override {
    if (auto hub = hub_.lock()) hub->udp_.forwarded(ip, port, datagram);
  }

  std::vector<ClusterPresence> localPresence() override {
    std::vector<ClusterPresence> out;
    auto hub = hub_.lock();
    if (!hub) return out;
    auto t = hub->table();
    for (auto& a : t->accounts) {
      {
        std::lock_guard lock(a->m);
        if (a->offline() || !a->heldBy.empty() || !a->conn.lock()) continue;
      }
      out.push_back(hub->presenceOf(*a));
    }
    return out;
  }

 private:
  std::weak_ptr<SessionHub> hub_;
};

void SessionHub::setCluster(std::shared_ptr<ClusterLink> link) {
  cluster_ = std::move(link);
  if (!cluster_) return;
  // What the UDP endpoint learns is shared: a hole-punching packet for a client of another node
  // goes out from that node's port, the one the client's NAT lets through.
  UdpEndpoint::Peers peers;
  peers.echoed = [link = cluster_.get()](std::uint32_t ip, std::uint16_t port) { link->addressEchoed(ip, port); };
  peers.forward = [link = cluster_.get()](const std::string& node, std::uint32_t ip, std::uint16_t port, Bytes datagram) {
    link->forwardDatagram(node, ip, port, std::move(datagram));
  };
  udp_.setPeers(std::move(peers));
}

std::shared_ptr<ClusterEvents> SessionHub::clusterEvents() {
  return std::make_shared<ClusterSide>(weak_from_this());
}

}  // namespace mirelo::server
