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
//   channel all               presence changes, renames, directory reloads, office broadcasts
//   channel to:<name>         messages for accounts the node holds, and take-over kicks
// Everything on the channels is pub/sub: it matters only to nodes alive now, and PUBLISH's count
// of receivers tells at once that a node is gone (its messages then go to the offline store of
// the database instead). A stream would keep entries for a dead node that nobody reads.
//
// Threads: ClusterLink calls queue their work and return. Redis replies and channel messages
// are handled on the connections' strands, and the hub's ClusterEvents are called from there.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
  const std::string& nodeName() const override { return settings_.nodeName; }

 private:
  void busUp();
  void busDown(const std::string& why);
  void join();
  void refreshKeys();
  void sweepNodes();
  void onMessage(const std::string& channel, const std::string& payload);
  void publishPresence(const ClusterPresence& p);
  void settleForward(std::int32_t seq, bool taken);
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
  // Forwarded messages waiting for their node's receipt, by sequence number.
  struct Forward {
    std::function<void(bool)> done;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::mutex forwardsMutex_;
  std::unordered_map<std::int32_t, Forward> forwards_;
  std::uint32_t lastForward_ = 0;
};

}  // namespace mirelo::server::cluster
