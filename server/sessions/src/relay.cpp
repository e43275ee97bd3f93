#include <algorithm>

#include "protocol/framing.h"
#include "server/sessions/connection.h"
#include "server/sessions/hub.h"
#include "server/sessions/online_table.h"

namespace mirelo::server {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

namespace {

SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// A record that names a sender (the code table says where) other than the session's own account.
bool forged(const CommandInfo& info, std::span<const std::uint8_t> payload, const OnlineAccount& self) {
  return info.senderAt >= 0 && peekInt32(payload, static_cast<std::size_t>(info.senderAt)) != self.id();
}

}  // namespace

Requester SessionHub::requesterOf(const OnlineAccount& a) const {
  Requester r;
  r.userId = a.info->userId;
  r.deptId = a.info->deptId;
  r.levelId = a.info->levelId;
  r.sendId = a.info->sendId;
  r.boardId = a.info->boardId;
  r.userCode = a.info->userCode;
  std::lock_guard lock(a.m);
  r.userName = a.userName;
  return r;
}

class SessionHub::Output : public SessionOutput {
 public:
  Output(SessionHub& hub, std::shared_ptr<Connection> c, int code) : hub_(hub), c_(std::move(c)), code_(code) {}
  void reply(std::vector<std::uint8_t> m, int gapMs) override { c_->send(share(std::move(m)), hub_.gap(gapMs)); }
  void replyTracked(std::vector<std::uint8_t> m, int gapMs, std::function<void(bool)> done) override {
    c_->sendTracked(share(std::move(m)), hub_.gap(gapMs), std::move(done));
  }
  void failed(const std::string& error) override { hub_.failed(*c_, code_, error); }
  bool sendTo(std::int32_t userId, std::vector<std::uint8_t> m, int gapMs) override {
    auto a = hub_.accountById(userId);
    if (!a) return false;
    std::shared_ptr<Connection> to;
    {
      std::lock_guard lock(a->m);
      if (!a->offline()) to = a->conn.lock();
    }
    if (!to) return hub_.clusterForward(*a, std::move(m));
    to->send(share(std::move(m)), hub_.gap(gapMs));
    return true;
  }
  void broadcast(std::vector<std::uint8_t> m, int gapMs, std::int32_t skipUserId) override {
    auto skip = skipUserId ? hub_.accountById(skipUserId) : nullptr;
    if (hub_.cluster_) hub_.cluster_->broadcast(m, skipUserId);
    hub_.broadcast(share(std::move(m)), hub_.gap(gapMs), skip.get());
  }
  bool isOnline(std::int32_t userId) override {
    auto a = hub_.accountById(userId);
    if (!a) return false;
    std::lock_guard lock(a->m);
    return !a->offline();
  }
  std::optional<Requester> account(std::int32_t userId) override {
    auto a = hub_.accountById(userId);
    if (!a) return std::nullopt;
    return hub_.requesterOf(*a);
  }

 private:
  SessionHub& hub_;
  std::shared_ptr<Connection> c_;
  int code_;
};

void SessionHub::runService(const std::shared_ptr<Connection>& c, int code, std::function<void(SessionOutput&)> work) {
  asio::post(workers_, [this, c, code, work = std::move(work)]() mutable {
    {
      Output out(*this, c, code);
      try {
        work(out);
      } catch (const std::exception& e) {
        out.failed(e.what());  // no answer, but a line in the log
      } catch (...) {
        out.failed("unknown error");
      }
    }
    work = nullptr;
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c)]() mutable { c->resume(); });
  });
}

void SessionHub::storeAndAcknowledge(const TChatMessage& msg, SessionOutput& out, bool acknowledge) {
  // Only a message really stored is acknowledged: without the receipt the sender keeps it and
  // tries again.
  try {
    services_->storeMessage(msg);
  } catch (const std::exception& e) {
    out.failed(e.what());
    return;
  }
  if (acknowledge) out.reply(buildMessage(cmdMessageStored, receiptOf(msg)), 0);
}

bool SessionHub::handleChat(const std::shared_ptr<Connection>& c, std::span<const std::uint8_t> payload) {
  auto t = table();
  auto self = accountOf(*t, *c);
  if (!self) return true;
  if (forged(*commandInfo(cmdChatMessage), payload, *self)) return true;
  auto target = t->byUserId(peekInt32(payload, kTargetAt));
  if (!target) return true;  // unknown receiver: dropped
  std::shared_ptr<Connection> to;
  {
    std::lock_guard lock(target->m);
    if (!target->offline()) to = target->conn.lock();
  }
  // The whole record (its text converted) is read only where it is kept; a message relayed to an
  // online receiver goes on as it came.
  if (!to && cluster_) {
    // Held by another node: it goes there. When no node takes it (that node is gone, or the bus
    // is away) it is stored and the sender told, as for an offline receiver; only then is the
    // record read whole.
    Bytes raw = buildMessage(cmdChatMessage, payload);
    Bytes forwarded = raw;
    if (clusterForward(*target, std::move(forwarded), [this, c, kept = std::move(raw)](bool taken) {
          if (taken || !services_) return;
          postWork([this, c, msg = decode<TChatMessage>(std::span(kept).subspan(1))] {
            Output out(*this, c, cmdChatMessage);
            storeAndAcknowledge(msg, out, msg.Stamp != kUndeliveredStamp);
          });
        }))
      return true;
  }
  if (!to) {
    // Offline: stored for the next login, and the sender is told.
    if (!services_) return true;
    runService(c, cmdChatMessage, [this, msg = decode<TChatMessage>(payload)](SessionOutput& out) {
      storeAndAcknowledge(msg, out, true);
    });
    return false;
  }
  if (peekInt32(payload, TChatMessage::kStampAt) == kUndeliveredStamp) {
    // The sender could not reach the receiver itself: keep the message for the next login and
    // find out whether the receiver is still there.
    runService(c, cmdChatMessage, [this, msg = decode<TChatMessage>(payload), target](SessionOutput& out) {
      if (services_) {
        try {
          services_->storeMessage(msg);
        } catch (const std::exception& e) {
          out.failed(e.what());  // the receiver is checked all the same
        }
      }
      writeOffIfSilent(*target);
    });
    return false;
  }
  to->sendNow(share(buildMessage(cmdChatMessage, payload)));
  return true;
}

bool SessionHub::handleOffice(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  auto self = accountOf(*c);
  if (!self || !services_) return true;
  runService(c, code, [this, who = requesterOf(*self), code, bytes = Bytes(payload.begin(), payload.end())](SessionOutput& out) {
    services_->request(who, code, bytes, out);
  });
  return false;
}

void SessionHub::handleRelay(const std::shared_ptr<Connection>& c, std::uint8_t code, std::span<const std::uint8_t> payload) {
  auto t = table();
  auto self = accountOf(*t, *c);
  if (!self) return;
  if (forged(*commandInfo(code), payload, *self)) return;
  auto target = t->byUserId(peekInt32(payload, kTargetAt));
  if (!target) return;
  std::shared_ptr<Connection> to;
  {
    std::lock_guard lock(target->m);
    if (!target->offline()) to = target->conn.lock();
  }
  if (!to) {
    clusterForward(*target, buildMessage(code, payload));  // held by another node; else the message disappears
    return;
  }
  to->sendNow(share(buildMessage(code, payload)));
}
}  // namespace mirelo::server
