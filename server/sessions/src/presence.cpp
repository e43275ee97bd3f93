/*
 * Works out who is online from state records, heartbeats, disconnects and silence, and passes each
 * change on. A change is made under the account's lock, and only after its release do the
 * broadcast and the cluster call follow. broadcast() locks the accounts one after another, so a
 * caller still holding one could deadlock with another broadcasting thread. A write-off leaves the
 * connection open, so a later heartbeat on it can bring the account back.
 */
#include <algorithm>

#include "protocol/framing.h"
#include "protocol/text.h"
#include "server/sessions/connection.h"
#include "server/sessions/hub.h"
#include "server/sessions/online_table.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

namespace {

SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

template <class R>
SharedBytes message(std::uint8_t code, const R& r) {
  return share(buildMessage(code, r));
}

// Receivers per share of a pass written at once (see FanOut).
constexpr std::size_t kFanOutChunk = 512;

const SharedBytes& heartbeatAnswer() {
  static const SharedBytes answer = share(buildMessage(cmdHeartbeat));
  return answer;
}

}  // namespace

void SessionHub::broadcast(const SharedBytes& msg, Ms gapAfter, const OnlineAccount* skip, bool atOnce) {
  atOnce = atOnce && gapAfter.count() == 0;
  auto t = table();
  // When fanned out this runs on several threads, each with its own range: 3000 accounts in shares
  // of 512 make six, the last of 440. Capturing by reference works because run() returns only when
  // the shares are done.
  auto pass = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      OnlineAccount* a = t->accounts[i].get();
      if (a == skip) continue;
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lock(a->m);
        if (a->offline()) continue;
        c = a->conn.lock();
      }
      if (!c) continue;
      if (atOnce)
        c->sendNow(msg);
      else if (gapAfter.count() == 0 && settings_.broadcastFlush.count() > 0)
        c->sendLazy(msg);
      else
        c->send(msg, gapAfter);
    }
  };
  // Written at once, a write per receiver: shared with the fan-out helpers. Otherwise it is a
  // queue entry per receiver, cheaper than handing the pass over.
  if (atOnce)
    fanOut_.run(t->accounts.size(), kFanOutChunk, pass);
  else
    pass(0, t->accounts.size());
}

void SessionHub::flushLater(std::shared_ptr<Connection> c) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(lazyMutex_);
    if (shutDown_) return;  // the connections are closing
    lazy_.push_back(c);
    // One timer serves everybody waiting: with a flush time of 5 ms, a connection added 3 ms after
    // the first waits about 2 ms.
    if (lazyArmed_) return;
    lazyArmed_ = true;
    timer = std::make_shared<asio::steady_timer>(c->executor().get_inner_executor(), settings_.broadcastFlush);
  }
  // The handler owns the timer until it fires, but holds the hub weakly so that a pending flush
  // does not keep it alive.
  timer->async_wait([weak = weak_from_this(), timer](std::error_code) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<Connection>> due;
    {
      std::lock_guard lock(self->lazyMutex_);
      // Taking the list and disarming share one lock: a connection added afterwards finds the
      // timer disarmed and arms a new one, so none is left without a flush.
      due.swap(self->lazy_);
      self->lazyArmed_ = false;
    }
    for (auto& c : due) c->flushLazy();
  });
}

void SessionHub::broadcastState(std::int32_t userId, const std::string& text, bool audio, bool video, Ms gapAfter,
                                const OnlineAccount* skip) {
  TStateInfo s;
  s.UserID = userId;
  s.StateText = text;
  s.HasAudioDevice = audio;
  s.HasVideoDevice = video;
  s.StateFlag = 0;
  broadcast(message(cmdUserState, s), gapAfter, skip);
}
void SessionHub::handleState(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload) {
  auto a = accountOf(*c);
  if (!a) return;
  TStateInfo s = decode<TStateInfo>(payload);
  // Nobody sets another account's presence.
  if (s.UserID != a->id()) return;
  {
    std::lock_guard lock(a->m);
    const std::uint32_t now = tick();
    // Set before the guard check, so even a change that is ignored counts as a sign of life.
    a->lastActive = now;
    if (a->guarded(now, settings_.guardTime)) return;
    a->changeState(s);
  }
  broadcast(share(buildMessage(cmdUserState, payload)), gap(30), nullptr, true);
  clusterPresence(*a);
}

// Returns false when the work went to runService(), which resumes the connection when done; true
// lets reading go on. The answer goes out even before login.
bool SessionHub::handleHeartbeat(const std::shared_ptr<Connection>& c, std::int32_t listIndex) {
  c->send(heartbeatAnswer(), gap(30));
  if (listIndex < 0) return true;
  // Only ever the account this connection logged in as, whatever position the record names.
  if (c->userId == 0 || c->kicked) return true;
  auto a = accountById(c->userId);
  if (!a) return true;
  bool cameBack = false, push = false;
  OnlineAccount::Presence shown;
  {
    std::lock_guard lock(a->m);
    auto bound = a->conn.lock();
    if (bound && bound != c) return true;
    if (!a->heldBy.empty()) return true;  // taken over by another node meanwhile
    const std::uint32_t now = tick();
    if (a->guarded(now, settings_.guardTime)) return true;
    a->lastActive = now;
    if (a->offline() || !bound) {
      // Written off while the connection stayed open: back online.
      shown = a->reattachLocal(c, fitGbk(c->peerIP, 15), c->peerPort);
      cameBack = true;
    } else if (++a->beatCount > 10) {
      // Beats 1 to 10 only count; the eleventh starts again from 0 and asks for system messages.
      a->beatCount = 0;
      a->lastActive = now;
      push = true;
    }
  }
  if (cameBack) {
    broadcastState(a->id(), shown.stateText, shown.audio, shown.video, gap(30));
    clusterLoggedIn(*a);
  }
  if (push && services_) {
    // requesterOf() locks a->m itself, so it is called only after the block above has released it.
    runService(c, cmdHeartbeat, [this, who = requesterOf(*a)](SessionOutput& out) { services_->pushSystemMessages(who, out); });
    return false;
  }
  return true;
}
void SessionHub::disconnected(const std::shared_ptr<Connection>& c) {
  if (auto a = accountOf(*c)) logOut(*a);
}

void SessionHub::logOut(OnlineAccount& a) {
  OnlineAccount::Presence shown;
  {
    std::lock_guard lock(a.m);
    shown = a.logOut();
  }
  broadcastState(a.id(), shown.stateText, shown.audio, shown.video, gap(30), &a);
  clusterLoggedOut(a);
}

bool SessionHub::writeOffIfSilent(OnlineAccount& a, Ms guard, Ms silence) {
  OnlineAccount::Presence shown;
  {
    std::lock_guard lock(a.m);
    const std::uint32_t now = tick();
    // Unsigned subtraction survives a wrap of the tick: from 0xFFFFFF00 to 0x100 is 512 ms. With a
    // silence of 400 ms, a difference of 400 keeps the account and 401 lets the checks go on.
    if (a.offline() || now - a.lastActive <= static_cast<std::uint32_t>(silence.count())) return false;
    if (!a.heldBy.empty()) return false;  // another node's to judge
    if (a.guarded(now, guard)) return false;
    shown = a.writeOff();
  }
  broadcastState(a.id(), shown.stateText, shown.audio, shown.video, gap(30));
  clusterLoggedOut(a);
  return true;
}

void SessionHub::onlineCheck() {
  auto t = table();
  for (auto it = t->accounts.rbegin(); it != t->accounts.rend(); ++it)
    writeOffIfSilent(**it, settings_.onlineGuardTime, 2 * settings_.onlineCheckInterval);
}
}  // namespace mirelo::server
