// Several mirelo-server nodes on one database, joined through Redis: the ClusterLink the hub
// calls, over two Redis connections (one for commands, one subscribed to the channels).
//
// What Redis carries (every name starts with "mirelo:"):
//   key    node:<name>        this node is alive; expires after OwnerTtl unless refreshed
//   set    nodes              the names of nodes that have been alive, for the sweep
//   key    owner:<userId>     the node that holds the account; the holder refreshes it, so a dead
//                             node's accounts free themselves after OwnerTtl
//   hash   presence:<name>    userId -> presence record of every account the node holds, read by
//                             a node that (re)joins; expires with the node
//   channel all               presence changes, renames, directory reloads, office broadcasts,
//                             client addresses that echoed on a node's UDP port
//   channel to:<name>         messages for accounts the node holds (and receipts for those it
//                             sent), take-over kicks, hole-punching packets for its clients
// Everything on the channels is pub/sub: it matters only to nodes alive now, and PUBLISH's count
// of receivers tells at once that a node is gone (its messages then go to the offline store of
// the database instead). A stream would keep entries for a dead node that nobody reads.
//
// Publishing is batched: what is published goes to an outbox, and the outbox is written in one
// go on the command strand, and not before the PUBLISHes of the last write were answered;
// consecutive records for one channel become one PUBLISH of a batch record ('*'), so that at
// thousands of messages a second Redis and the receiving node handle one PUBLISH per burst
// rather than one per message. The order of everything published is kept. Receipts of
// forwarded messages go back one record per burst and origin, and the forwards waiting for them
// share one timer.
//
// Threads: ClusterLink calls queue their work and return. Redis replies and channel messages
// are handled on the connections' strands, and the hub's ClusterEvents are called from there.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/cluster/redis_connection.h"
#include "server/sessions/cluster_link.h"

namespace mirelo::server::cluster {

struct ClusterSettings {
  std::string redisHost = "127.0.0.1";
  int redisPort = 6379;
  // AUTH on every connection to the bus ([Cluster] RedisUser for a Redis ACL user, RedisPassword);
  // empty: Redis asks for none. The password is never logged.
  std::string redisUser, redisPassword;
  std::string nodeName;
  std::chrono::milliseconds ownerTtl{10000};    // how long an account stays with a silent node
  std::chrono::milliseconds refresh{3000};      // how often the holder renews its keys
  std::chrono::milliseconds sweep{2000};        // how often nodes that went silent are looked for
  // How long a forwarded chat message waits for the receipt of the node it went to; without one
  // it is stored by the sending node.
  std::chrono::milliseconds forwardTimeout{2000};
};

// "[Cluster] Redis=host:port" parsed; false when it is not of that form.
bool parseRedisAddress(const std::string& text, std::string& host, int& port);

class RedisCluster : public ClusterLink, public std::enable_shared_from_this<RedisCluster> {
 public:
  // `log` gets one line per loss and per healing of the bus; `reloadDirectory` loads the
  // directory again when another node did (it runs on a thread of its own and may block).
  RedisCluster(asio::any_io_executor ex, ClusterSettings settings, std::function<void(const std::string&)> log,
               std::function<void()> reloadDirectory);
  ~RedisCluster() override;

  void setEvents(std::shared_ptr<ClusterEvents> events) { events_ = std::move(events); }
  void start();
  void stop();
  // Whether both connections are up and this node has joined.
  bool joined() const { return joined_; }

  void loggedIn(const ClusterPresence& p) override;
  void presenceChanged(const ClusterPresence& p) override;
  void loggedOut(const ClusterPresence& p) override;
  void renamed(std::int32_t userId, const std::string& name, bool passwordChanged) override;
  void forward(const std::string& node, std::int32_t userId, std::vector<std::uint8_t> message,
               std::function<void(bool taken)> done) override;
  void broadcast(std::vector<std::uint8_t> message, std::int32_t skipUserId) override;
  void directoryReloaded() override;
  void addressEchoed(std::uint32_t ip, std::uint16_t port) override;
  void forwardDatagram(const std::string& node, std::uint32_t ip, std::uint16_t port,
                       std::vector<std::uint8_t> datagram) override;
  const std::string& nodeName() const override { return settings_.nodeName; }

 private:
  void busUp();
  void busDown(const std::string& why);
  void join();
  void refreshKeys();
  // Renews (or takes) the owner keys of `ids`, a few hundred per call: `elsewhere` for each that
  // another node holds now, `ours` (may be empty) for each that is this node's.
  void holdAccounts(std::vector<std::int32_t> ids, std::function<void(std::int32_t id, const std::string& node)> elsewhere,
                    std::function<void(std::int32_t id)> ours);
  void sweepNodes();
  void onMessage(const std::string& channel, const std::string& payload);
  // One record of a channel message; receipts it asks for are collected in `receipts`.
  void onRecord(bool all, std::string_view record, std::unordered_map<std::string, std::string>& receipts);
  void publishPresence(const ClusterPresence& p);
  // Queues one record for `channel`; `seq` (non-zero) is a forward whose node must be listening.
  void publish(std::string channel, std::string record, std::int32_t seq = 0);
  void flushOutbox();
  void settleForward(std::int32_t seq, bool taken);
  void expireForwards();
  void armTimer(asio::steady_timer& t, std::chrono::milliseconds every, void (RedisCluster::*fn)());
  std::string ttlMs() const;

  ClusterSettings settings_;
  std::function<void(const std::string&)> log_;
  std::function<void()> reloadDirectory_;
  std::shared_ptr<ClusterEvents> events_;
  std::shared_ptr<RedisConnection> cmd_, sub_;
  asio::steady_timer refreshTimer_, sweepTimer_;
  asio::thread_pool reloads_{1};
  std::atomic<bool> joined_{false}, stopped_{false}, everJoined_{false}, lossTold_{false};
  std::atomic<int> busReloads_{0};
  std::atomic<bool> firstLoad_{true};

  // Accounts held here (user ID -> presence as published), for the key refresh and a rejoin.
  std::mutex heldMutex_;
  std::unordered_map<std::int32_t, ClusterPresence> held_;
  // Nodes found silent by the sweep (written off here once); on the connections' strand.
  std::set<std::string> silentNodes_;
  // What waits to be published, in order, and whether a flush is on its way to the strand.
  struct Outgoing {
    std::string channel, record;
    std::int32_t seq = 0;
  };
  std::mutex outboxMutex_;
  std::vector<Outgoing> outbox_;
  bool flushPosted_ = false;
  std::size_t unanswered_ = 0;  // PUBLISHes written and not answered yet (strand only)
  // Forwarded messages waiting for their node's receipt, by sequence number, and their
  // deadlines in the order they were sent (one timer looks at the oldest now and then).
  std::mutex forwardsMutex_;
  std::unordered_map<std::int32_t, std::function<void(bool)>> forwards_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int32_t>> deadlines_;
  std::uint32_t lastForward_ = 0;
  asio::steady_timer expiryTimer_;
};

}  // namespace mirelo::server::cluster
