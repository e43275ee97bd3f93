#include "server/cluster/redis_cluster.h"

#include "protocol/presence.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>

namespace mirelo::server::cluster {

namespace {

const std::string kPrefix = "mirelo:";
const std::string kAll = kPrefix + "all";
std::string nodeKey(const std::string& n) { return kPrefix + "node:" + n; }
std::string ownerKey(std::int32_t id) { return kPrefix + "owner:" + std::to_string(id); }
std::string presenceKey(const std::string& n) { return kPrefix + "presence:" + n; }
std::string nodeChannel(const std::string& n) { return kPrefix + "to:" + n; }
const std::string kNodes = kPrefix + "nodes";

// Keeps accounts with this node: renews each key that is ours, takes each that nobody has, and
// returns the position and the holder of each that another node holds now.
const char* kHoldScript =
    "local out = {} "
    "for i, k in ipairs(KEYS) do "
    "local v = redis.call('GET', k) "
    "if v == ARGV[1] then redis.call('PEXPIRE', k, ARGV[2]) "
    "elseif not v then redis.call('SET', k, ARGV[1], 'PX', ARGV[2]) "
    "else out[#out + 1] = i; out[#out + 1] = v end "
    "end return out";
// Accounts renewed per call: a renewal of thousands stays a few short calls that other
// commands can pass between.
constexpr std::size_t kHoldBatch = 256;
// Lets the account go only while it is still ours.
const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// The records on the bus: a type letter, then fields; integers little-endian, texts with a
// 32-bit length before them. A batch ('*') is a series of whole records as texts.
void appendI32(std::string& out, std::int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
}

class Writer {
 public:
  explicit Writer(char type) { out_.push_back(type); }
  Writer& i32(std::int32_t v) {
    appendI32(out_, v);
    return *this;
  }
  Writer& str(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  char type() {
    need(1);
    return in_[pos_++];
  }
  std::int32_t i32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string str() { return std::string(view()); }
  // The next text without a copy (valid while the input is).
  std::string_view view() {
    auto n = static_cast<std::uint32_t>(i32());
    need(n);
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool more() const { return pos_ < in_.size(); }

 private:
  void need(std::size_t n) const {
    if (in_.size() - pos_ < n) throw std::runtime_error("short record on the bus");
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

void writePresence(Writer& w, const ClusterPresence& p) {
  w.i32(p.userId).str(p.stateText).str(p.userName).str(p.localIP).str(p.peerIP).str(p.machineId);
  w.i32(p.localPort).i32(p.peerPort).i32((p.audio ? 1 : 0) | (p.video ? 2 : 0));
}

ClusterPresence readPresence(Reader& r) {
  ClusterPresence p;
  p.userId = r.i32();
  p.stateText = r.str();
  p.userName = r.str();
  p.localIP = r.str();
  p.peerIP = r.str();
  p.machineId = r.str();
  p.localPort = r.i32();
  p.peerPort = r.i32();
  const std::int32_t flags = r.i32();
  p.audio = flags & 1;
  p.video = flags & 2;
  return p;
}

// A presence record names the node that holds the account.
std::string presenceRecord(const std::string& node, const ClusterPresence& p) {
  Writer w('P');
  w.str(node);
  writePresence(w, p);
  return w.take();
}

}  // namespace

bool parseRedisAddress(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string p = text.substr(colon + 1);
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) return false;
  int v = std::stoi(p);
  if (v <= 0 || v > 65535) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = v;
  return true;
}

RedisCluster::RedisCluster(asio::any_io_executor ex, ClusterSettings settings,
                           std::function<void(const std::string&)> log, std::function<void()> reloadDirectory)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      reloadDirectory_(std::move(reloadDirectory)),
      refreshTimer_(ex),
      sweepTimer_(ex),
      expiryTimer_(ex) {
  // One strand under both connections: replies and channel messages are handled one at a time.
  auto strand = asio::make_strand(ex);
  cmd_ = std::make_shared<RedisConnection>(strand, settings_.redisHost, settings_.redisPort, "commands");
  sub_ = std::make_shared<RedisConnection>(strand, settings_.redisHost, settings_.redisPort, "channels");
  for (auto& c : {cmd_, sub_}) c->credentials(settings_.redisUser, settings_.redisPassword);
}

RedisCluster::~RedisCluster() { reloads_.join(); }

void RedisCluster::start() {
  std::weak_ptr<RedisCluster> weak = weak_from_this();
  sub_->subscriber({kAll, nodeChannel(settings_.nodeName)}, [weak](const std::string& channel, const std::string& payload) {
    if (auto self = weak.lock()) self->onMessage(channel, payload);
  });
  for (auto& c : {cmd_, sub_}) {
    c->onUp([weak] {
      if (auto self = weak.lock()) self->busUp();
    });
    c->onDown([weak](const std::string& why) {
      if (auto self = weak.lock()) self->busDown(why);
    });
    c->start();
  }
  armTimer(refreshTimer_, settings_.refresh, &RedisCluster::refreshKeys);
  armTimer(sweepTimer_, settings_.sweep, &RedisCluster::sweepNodes);
  // Forwards without a receipt are looked for a few times per timeout: one timer for all of them.
  armTimer(expiryTimer_, std::clamp(settings_.forwardTimeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250)),
           &RedisCluster::expireForwards);
}

void RedisCluster::armTimer(asio::steady_timer& t, std::chrono::milliseconds every, void (RedisCluster::*fn)()) {
  t.expires_after(every);
  t.async_wait([weak = weak_from_this(), &t, every, fn](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    (self.get()->*fn)();
    self->armTimer(t, every, fn);
  });
}

void RedisCluster::stop() {
  if (stopped_.exchange(true)) return;
  refreshTimer_.cancel();
  sweepTimer_.cancel();
  expiryTimer_.cancel();
  // Forwarded messages still waiting for a receipt: kept here rather than lost.
  std::unordered_map<std::int32_t, std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(forwardsMutex_);
    waiting.swap(forwards_);
    deadlines_.clear();
  }
  for (auto& [seq, done] : waiting)
    if (done) done(false);
  // Leaving on purpose: the others show this node's accounts offline at once instead of after
  // the keys expired. Bounded: a bus that does not answer does not hold up the shutdown.
  std::unordered_map<std::int32_t, ClusterPresence> held;
  {
    std::lock_guard lock(heldMutex_);
    held.swap(held_);
  }
  if (cmd_->connected()) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    for (auto& [id, p] : held) {
      cmd_->command({"EVAL", kReleaseScript, "1", ownerKey(id), settings_.nodeName});
      ClusterPresence off = p;
      off.stateText = std::string(presence::kOffline);
      cmd_->command({"PUBLISH", kAll, presenceRecord(settings_.nodeName, off)});
    }
    cmd_->command({"DEL", presenceKey(settings_.nodeName), nodeKey(settings_.nodeName)});
    cmd_->command({"SREM", kNodes, settings_.nodeName}, [done](auto) { done->set_value(); });
    fut.wait_for(std::chrono::seconds(2));
  }
  cmd_->stop();
  sub_->stop();
  joined_ = false;
}

std::string RedisCluster::ttlMs() const { return std::to_string(settings_.ownerTtl.count()); }

void RedisCluster::busUp() {
  if (cmd_->connected() && sub_->connected()) join();
}

void RedisCluster::busDown(const std::string& why) {
  const bool wasJoined = joined_.exchange(false);
  if (!lossTold_.exchange(true))
    log_(std::string("集群总线 Redis ") + settings_.redisHost + ":" + std::to_string(settings_.redisPort) +
         (wasJoined ? " 断开" : " 无法连接") + "（" + why + "）；本节点只服务自己的用户，总线恢复后自动重新加入");
  // Accounts of other nodes can no longer be reached or followed: they show offline here until
  // the bus is back and their nodes are read again.
  if (wasJoined && events_) events_->remoteNodeGone("");
}

void RedisCluster::join() {
  if (stopped_ || joined_) return;
  const std::string& me = settings_.nodeName;
  cmd_->command({"SET", nodeKey(me), "1", "PX", ttlMs()});
  cmd_->command({"SADD", kNodes, me});
  // This node's accounts, taken (back): an account another node took meanwhile is let go here.
  std::vector<ClusterPresence> mine = events_ ? events_->localPresence() : std::vector<ClusterPresence>{};
  {
    std::lock_guard lock(heldMutex_);
    held_.clear();
    for (auto& p : mine) held_[p.userId] = p;
  }
  if (!everJoined_) {
    // Started again soon after an end without leaving: what this node delivered in its last
    // life and did not finish goes back to the store.
    cmd_->command({"HKEYS", presenceKey(me)}, [weak = weak_from_this()](std::optional<RedisReply> r) {
      auto self = weak.lock();
      if (!self || !r || !self->events_) return;
      std::vector<std::int32_t> ids;
      for (auto& k : r->elements) ids.push_back(std::atoi(k.str.c_str()));
      if (!ids.empty()) self->events_->claimsOrphaned(ids);
    });
  }
  cmd_->command({"DEL", presenceKey(me)});
  auto presence = std::make_shared<std::unordered_map<std::int32_t, ClusterPresence>>();
  std::vector<std::int32_t> ids;
  for (auto& p : mine) {
    ids.push_back(p.userId);
    (*presence)[p.userId] = p;
  }
  holdAccounts(
      std::move(ids),
      [this](std::int32_t id, const std::string& node) {
        {
          std::lock_guard lock(heldMutex_);
          held_.erase(id);
        }
        if (events_) events_->remoteKick(node, id);
      },
      [this, presence](std::int32_t id) { publishPresence(presence->at(id)); });
  cmd_->command({"PEXPIRE", presenceKey(me), ttlMs()});
  // The other nodes' accounts as they hold them now.
  cmd_->command({"SMEMBERS", kNodes}, [weak = weak_from_this()](std::optional<RedisReply> r) {
    auto self = weak.lock();
    if (!self || !r) return;
    for (auto& n : r->elements) {
      if (n.str == self->settings_.nodeName) continue;
      self->cmd_->command({"HGETALL", presenceKey(n.str)}, [weak, node = n.str](std::optional<RedisReply> all) {
        auto self = weak.lock();
        if (!self || !all || !self->events_) return;
        for (std::size_t i = 1; i < all->elements.size(); i += 2) {
          try {
            Reader rd(all->elements[i].str);
            if (rd.type() != 'P' || rd.str() != node) continue;
            self->events_->remotePresence(node, readPresence(rd));
          } catch (const std::exception&) {
            // A damaged record is skipped: that account shows offline here until its node
            // publishes its next change; nothing a client was promised is lost.
          }
        }
      });
    }
    self->joined_ = true;
    self->everJoined_ = true;
    if (self->lossTold_.exchange(false))
      self->log_("集群总线 Redis " + self->settings_.redisHost + ":" + std::to_string(self->settings_.redisPort) +
                 " 已连接，节点 " + self->settings_.nodeName + " 已重新加入集群");
  });
}

void RedisCluster::publishPresence(const ClusterPresence& p) {
  std::string rec = presenceRecord(settings_.nodeName, p);
  cmd_->command({"HSET", presenceKey(settings_.nodeName), std::to_string(p.userId), rec});
  publish(kAll, std::move(rec));
}

void RedisCluster::publish(std::string channel, std::string record, std::int32_t seq) {
  bool post;
  {
    std::lock_guard lock(outboxMutex_);
    outbox_.push_back(Outgoing{std::move(channel), std::move(record), seq});
    post = !flushPosted_;
    flushPosted_ = true;
  }
  // Whatever is queued until the strand gets to it goes in the same write.
  if (post)
    asio::post(cmd_->strand(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flushOutbox();
    });
}

void RedisCluster::flushOutbox() {
  // While the last write's PUBLISHes wait for their answers, what comes meanwhile waits too and
  // goes in the next write, together: the busier the bus, the larger the batches. The last
  // answer flushes (the flush stays marked as on its way until then).
  if (unanswered_ > 0) return;
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(outboxMutex_);
    out.swap(outbox_);
    flushPosted_ = false;
  }
  // A batch stays well below what Redis takes in one argument.
  constexpr std::size_t kMaxBatchBytes = 1u << 20;
  for (std::size_t i = 0; i < out.size();) {
    std::size_t j = i + 1, bytes = out[i].record.size();
    while (j < out.size() && out[j].channel == out[i].channel && bytes + out[j].record.size() < kMaxBatchBytes)
      bytes += out[j++].record.size();
    std::string payload;
    if (j - i == 1) {
      payload = std::move(out[i].record);
    } else {
      Writer w('*');
      for (std::size_t k = i; k < j; ++k) w.str(out[k].record);
      payload = w.take();
    }
    std::vector<std::int32_t> seqs;
    for (std::size_t k = i; k < j; ++k)
      if (out[k].seq != 0) seqs.push_back(out[k].seq);
    ++unanswered_;
    cmd_->commandHere({"PUBLISH", out[i].channel, std::move(payload)},
                      [weak = weak_from_this(), seqs = std::move(seqs)](std::optional<RedisReply> r) {
                        auto self = weak.lock();
                        if (!self) return;
                        // Nobody listening: that node is gone.
                        if (!r || r->type != RedisReply::Type::Integer || r->integer == 0)
                          for (auto seq : seqs) self->settleForward(seq, false);
                        if (--self->unanswered_ == 0)
                          asio::post(self->cmd_->strand(), [weak] {
                            if (auto self = weak.lock()) self->flushOutbox();
                          });
                      });
    i = j;
  }
  cmd_->writeNow();
}

void RedisCluster::loggedIn(const ClusterPresence& p) {
  if (stopped_) return;
  {
    std::lock_guard lock(heldMutex_);
    held_[p.userId] = p;
  }
  // Taken over first; the previous holder is told before anybody sees the new presence, so
  // that its own clients see the account leave and come back, in that order.
  cmd_->command({"SET", ownerKey(p.userId), settings_.nodeName, "PX", ttlMs(), "GET"},
                [weak = weak_from_this(), id = p.userId](std::optional<RedisReply> r) {
                  auto self = weak.lock();
                  if (!self || !r) return;
                  if (r->type == RedisReply::Type::String && r->str != self->settings_.nodeName)
                    self->publish(nodeChannel(r->str), Writer('K').str(self->settings_.nodeName).i32(id).take());
                  std::optional<ClusterPresence> now;
                  {
                    std::lock_guard lock(self->heldMutex_);
                    auto it = self->held_.find(id);
                    if (it != self->held_.end()) now = it->second;
                  }
                  if (now) self->publishPresence(*now);  // the latest, should it have changed meanwhile
                });
}

void RedisCluster::presenceChanged(const ClusterPresence& p) {
  if (stopped_) return;
  {
    std::lock_guard lock(heldMutex_);
    auto it = held_.find(p.userId);
    if (it == held_.end()) return;
    it->second = p;
  }
  publishPresence(p);
}

void RedisCluster::loggedOut(const ClusterPresence& p) {
  if (stopped_) return;
  {
    std::lock_guard lock(heldMutex_);
    if (held_.erase(p.userId) == 0) return;
  }
  cmd_->command({"EVAL", kReleaseScript, "1", ownerKey(p.userId), settings_.nodeName});
  cmd_->command({"HDEL", presenceKey(settings_.nodeName), std::to_string(p.userId)});
  publish(kAll, presenceRecord(settings_.nodeName, p));
}

void RedisCluster::renamed(std::int32_t userId, const std::string& name, bool passwordChanged) {
  if (stopped_) return;
  {
    std::lock_guard lock(heldMutex_);
    auto it = held_.find(userId);
    if (it != held_.end()) it->second.userName = name;
  }
  publish(kAll, Writer('N').str(settings_.nodeName).i32(userId).str(name).i32(passwordChanged ? 1 : 0).take());
}

void RedisCluster::forward(const std::string& node, std::int32_t userId, std::vector<std::uint8_t> message,
                           std::function<void(bool)> done) {
  Writer w('M');
  w.i32(userId).str(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!done) {
    publish(nodeChannel(node), w.take());
    return;
  }
  // Taken only once that node says so: Redis still counts the channel of a node killed a moment
  // ago as listened to, and what went there would be lost. No receipt in time: not taken (the
  // caller stores it; should the receipt merely have been late, the message arrives twice rather
  // than never).
  std::int32_t seq;
  {
    std::lock_guard lock(forwardsMutex_);
    do seq = static_cast<std::int32_t>(++lastForward_);
    while (seq == 0 || forwards_.count(seq));
    forwards_.emplace(seq, std::move(done));
    deadlines_.emplace_back(std::chrono::steady_clock::now() + settings_.forwardTimeout, seq);
  }
  w.str(settings_.nodeName).i32(seq);
  publish(nodeChannel(node), w.take(), seq);
}

void RedisCluster::settleForward(std::int32_t seq, bool taken) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(forwardsMutex_);
    auto it = forwards_.find(seq);
    if (it == forwards_.end()) return;  // settled already
    done = std::move(it->second);
    forwards_.erase(it);
  }
  if (done) done(taken);
}

void RedisCluster::expireForwards() {
  std::vector<std::function<void(bool)>> late;
  {
    std::lock_guard lock(forwardsMutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
      if (auto it = forwards_.find(deadlines_.front().second); it != forwards_.end()) {
        late.push_back(std::move(it->second));
        forwards_.erase(it);
      }
      deadlines_.pop_front();
    }
  }
  if (late.empty()) return;
  // One line per look, not per message: a node that stopped answering leaves a few lines, and
  // a healthy cluster none.
  if (log_)
    log_(std::to_string(late.size()) + " 条转发到其它节点的消息在 " + std::to_string(settings_.forwardTimeout.count()) +
         " 毫秒内没有回执，已存为离线消息");
  for (auto& done : late)
    if (done) done(false);
}

void RedisCluster::addressEchoed(std::uint32_t ip, std::uint16_t port) {
  if (stopped_ || !joined_) return;
  publish(kAll, Writer('E').str(settings_.nodeName).i32(static_cast<std::int32_t>(ip)).i32(port).take());
}

void RedisCluster::forwardDatagram(const std::string& node, std::uint32_t ip, std::uint16_t port,
                                   std::vector<std::uint8_t> datagram) {
  if (stopped_ || !joined_) return;
  publish(nodeChannel(node),
          Writer('U')
              .i32(static_cast<std::int32_t>(ip))
              .i32(port)
              .str(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()))
              .take());
}

void RedisCluster::broadcast(std::vector<std::uint8_t> message, std::int32_t skipUserId) {
  if (stopped_) return;
  publish(kAll, Writer('B')
                    .str(settings_.nodeName)
                    .i32(skipUserId)
                    .str(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()))
                    .take());
}

void RedisCluster::directoryReloaded() {
  if (firstLoad_.exchange(false)) return;  // the load at start-up is this node's own business
  if (busReloads_ > 0) {
    --busReloads_;  // the reload another node asked for: not passed on again
    return;
  }
  if (stopped_) return;
  publish(kAll, Writer('D').str(settings_.nodeName).take());
}

void RedisCluster::refreshKeys() {
  if (!joined_) return;
  const std::string& me = settings_.nodeName;
  cmd_->command({"SET", nodeKey(me), "1", "PX", ttlMs()});
  cmd_->command({"SADD", kNodes, me});
  cmd_->command({"PEXPIRE", presenceKey(me), ttlMs()});
  std::vector<std::int32_t> ids;
  {
    std::lock_guard lock(heldMutex_);
    ids.reserve(held_.size());
    for (auto& [id, p] : held_) ids.push_back(id);
  }
  holdAccounts(
      std::move(ids),
      [this](std::int32_t id, const std::string& node) {
        // Another node took it and its word did not reach us: let it go here too.
        {
          std::lock_guard lock(heldMutex_);
          if (held_.erase(id) == 0) return;
        }
        cmd_->command({"HDEL", presenceKey(settings_.nodeName), std::to_string(id)});
        if (events_) events_->remoteKick(node, id);
      },
      nullptr);
}

void RedisCluster::holdAccounts(std::vector<std::int32_t> ids,
                                std::function<void(std::int32_t id, const std::string& node)> elsewhere,
                                std::function<void(std::int32_t id)> ours) {
  for (std::size_t from = 0; from < ids.size(); from += kHoldBatch) {
    std::vector<std::int32_t> batch(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kHoldBatch)));
    std::vector<std::string> args{"EVAL", kHoldScript, std::to_string(batch.size())};
    for (std::int32_t id : batch) args.push_back(ownerKey(id));
    args.push_back(settings_.nodeName);
    args.push_back(ttlMs());
    // The callbacks run on the strand while this object lives (the reply holds it weakly).
    cmd_->command(std::move(args), [weak = weak_from_this(), batch, elsewhere, ours](std::optional<RedisReply> r) {
      auto self = weak.lock();
      if (!self || !r || r->type != RedisReply::Type::Array) return;
      std::vector<bool> taken(batch.size(), false);
      for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2) {
        const long long at = r->elements[i].integer;
        if (at < 1 || at > static_cast<long long>(batch.size())) continue;
        taken[static_cast<std::size_t>(at - 1)] = true;
        if (elsewhere) elsewhere(batch[static_cast<std::size_t>(at - 1)], r->elements[i + 1].str);
      }
      if (ours)
        for (std::size_t k = 0; k < batch.size(); ++k)
          if (!taken[k]) ours(batch[k]);
    });
  }
}

void RedisCluster::sweepNodes() {
  if (!joined_) return;
  cmd_->command({"SMEMBERS", kNodes}, [weak = weak_from_this()](std::optional<RedisReply> r) {
    auto self = weak.lock();
    if (!self || !r) return;
    for (auto& n : r->elements) {
      if (n.str == self->settings_.nodeName) continue;
      self->cmd_->command({"EXISTS", nodeKey(n.str)}, [weak, node = n.str](std::optional<RedisReply> e) {
        auto self = weak.lock();
        if (!self || !e || e->type != RedisReply::Type::Integer) return;
        if (e->integer != 0) {
          self->silentNodes_.erase(node);
          return;
        }
        // Silent for longer than its keys live: its accounts are free and show offline. Every
        // node finds this out for itself (the name stays in the set until it comes back).
        if (!self->silentNodes_.insert(node).second) return;
        if (self->events_) self->events_->remoteNodeGone(node);
        if (self->log_) self->log_("集群节点 " + node + " 已失去联系，它的用户显示为断开");
      });
    }
  });
}

void RedisCluster::onMessage(const std::string& channel, const std::string& payload) {
  if (!events_) return;
  const bool all = channel == kAll;
  // Receipts owed, by origin node: one record each for the whole payload.
  std::unordered_map<std::string, std::string> receipts;
  if (!payload.empty() && payload[0] == '*') {
    try {
      Reader r(payload);
      r.type();
      while (r.more()) onRecord(all, r.view(), receipts);
    } catch (const std::exception&) {
      // A damaged batch: what came before the damage was handled, the rest is dropped.
    }
  } else {
    onRecord(all, payload, receipts);
  }
  for (auto& [origin, record] : receipts) publish(nodeChannel(origin), std::move(record));
}

void RedisCluster::onRecord(bool all, std::string_view record, std::unordered_map<std::string, std::string>& receipts) {
  try {
    Reader r(record);
    const char type = r.type();
    if (all) {
      const std::string node = r.str();
      if (node == settings_.nodeName) return;
      switch (type) {
        case 'P': {
          ClusterPresence p = readPresence(r);
          events_->remotePresence(node, p);
          break;
        }
        case 'N': {
          std::int32_t id = r.i32();
          std::string name = r.str();
          events_->remoteRenamed(id, name, r.i32() != 0);
          break;
        }
        case 'B': {
          std::int32_t skip = r.i32();
          std::string_view bytes = r.view();
          events_->remoteBroadcast(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), skip);
          break;
        }
        case 'E': {
          const auto ip = static_cast<std::uint32_t>(r.i32());
          const std::int32_t port = r.i32();
          if (port > 0 && port <= 65535) events_->remoteAddressEchoed(node, ip, static_cast<std::uint16_t>(port));
          break;
        }
        case 'D':
          ++busReloads_;
          asio::post(reloads_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->reloadDirectory_) return;
            try {
              self->reloadDirectory_();
            } catch (const std::exception& e) {
              if (self->busReloads_ > 0) --self->busReloads_;
              self->log_(std::string("重新读取组织结构失败：") + e.what());
            }
          });
          break;
        default:
          break;
      }
      return;
    }
    if (type == 'M') {
      std::int32_t id = r.i32();
      std::string_view bytes = r.view();
      std::string origin;
      std::int32_t seq = 0;
      if (r.more()) {  // the sender waits for a receipt
        origin = r.str();
        seq = r.i32();
      }
      const bool taken = events_->remoteDeliver(id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      if (taken && seq != 0 && !origin.empty()) {
        std::string& receipt = receipts[origin];
        if (receipt.empty()) receipt.push_back('A');
        appendI32(receipt, seq);
      }
    } else if (type == 'A') {
      while (r.more()) settleForward(r.i32(), true);
    } else if (type == 'U') {
      const auto ip = static_cast<std::uint32_t>(r.i32());
      const std::int32_t port = r.i32();
      std::string_view bytes = r.view();
      if (port > 0 && port <= 65535)
        events_->remoteDatagram(ip, static_cast<std::uint16_t>(port), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } else if (type == 'K') {
      std::string node = r.str();
      std::int32_t id = r.i32();
      {
        std::lock_guard lock(heldMutex_);
        if (held_.erase(id) == 0) return;
      }
      cmd_->command({"HDEL", presenceKey(settings_.nodeName), std::to_string(id)});
      events_->remoteKick(node, id);
    }
  } catch (const std::exception&) {
    // A damaged record is dropped; the bus carries nothing a client has been promised.
  }
}

}  // namespace mirelo::server::cluster
