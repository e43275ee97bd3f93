// mirelo-bench scenario `offline` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

// Measures how chat messages are stored for offline users: half the users log in and send, and
// their receivers log in only once all stores are acknowledged or that wait has run out. Handlers
// on the clients count acks and arrivals in this function's locals, and the waits poll those
// counts. A wait that runs out is not an error here; the shortfall shows in the figures. The
// result adds undelivered and unacknowledged messages, so one message can count twice: 3
// undelivered and 2 unacknowledged give 5.
long long scenarioOffline(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  int half = std::max(1, o.users / 2);
  auto senders = b.make(0, half);
  auto targets = b.make(half, half);
  b.connect(senders);
  b.login(senders);
  std::string why;
  if (std::size_t f = b.failures(senders, &why))
    throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  // The cast comes first so that the product is computed in 64 bits; 10 users and 20 messages give
  // 5 * 20 = 100.
  std::uint64_t acks = 0, expected = static_cast<std::uint64_t>(half) * o.messages;
  Clock::time_point lastAck;
  for (auto* s : senders)
    s->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code == cmdMessageStored) {
        ++acks;
        lastAck = Clock::now();
      }
    };
  // --storm: wrong-password logins against the offline users' names, all sent before the
  // messages; how many are answered before every message is stored shows whether storing waits
  // behind the password checks.
  std::vector<Client*> storm;
  // Wraps round the offline accounts when the storm is larger than their number: with half = 5, i
  // = 7 uses account 5 + 2 = 7.
  for (int i = 0; i < o.storm; ++i) storm.push_back(b.make(half + i % half, 1).front());
  long long stormAnswered = 0, stormAnsweredBeforeStores = 0;
  for (auto* c : storm)
    c->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code != cmdLoginResult) return;
      ++stormAnswered;
      if (acks < expected) ++stormAnsweredBeforeStores;
    };
  if (!storm.empty()) {
    b.connect(storm);
    for (auto* c : storm) c->send(loginMessage(c->code, "wrong-" + o.password));
  }
  probe.reset();
  auto t0 = Clock::now();
  std::uint64_t seq = 0;
  for (int m = 0; m < o.messages; ++m)
    for (int i = 0; i < half; ++i) senders[i]->send(ChatTemplate(targets[i]->userId, senders[i]->userId, o.size).make(++seq));
  b.runUntil([&] { return acks >= expected; }, o.timeout);
  // Ends at the last ack, so waiting in vain for the rest does not stretch it. Without an ack
  // lastAck was never set, hence the current time.
  double storeSecs = msBetween(t0, acks ? lastAck : Clock::now()) / 1000;
  if (!storm.empty()) {
    b.runUntil([&] { return stormAnswered >= static_cast<long long>(storm.size()); }, o.timeout);
    r.add("storm_logins", static_cast<long long>(storm.size()));
    r.add("storm_answered", stormAnswered);
    r.add("storm_answered_before_stores", stormAnsweredBeforeStores);
  }

  // The receivers log in; the stored messages follow their directory.
  std::vector<std::uint64_t> got(half, 0);
  std::vector<Clock::time_point> lastGot(half);
  for (int i = 0; i < half; ++i)
    targets[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdChatMessage || peekInt32(p, 0) != c.userId || peekInt32(p, 4) != senders[i]->userId) return;
      ++got[i];
      lastGot[i] = Clock::now();
    };
  // The handlers must be in place by now, since stored messages can arrive while the logins are
  // still running.
  b.connect(targets);
  auto t1 = Clock::now();
  b.login(targets);
  auto total = [&] {
    std::uint64_t s = 0;
    for (auto g : got) s += g;
    return s;
  };
  b.runUntil([&] { return total() >= expected; }, o.timeout);
  Samples delivery;
  // Starting from t1 makes the reported time 0 when nothing arrived.
  Clock::time_point last = t1;
  for (int i = 0; i < half; ++i)
    if (got[i]) {
      delivery.add(msBetween(targets[i]->loginAt, lastGot[i]));
      last = std::max(last, lastGot[i]);
    }
  std::uint64_t delivered = total();
  r.add("senders", half);
  r.add("offline_users", half);
  r.add("messages", static_cast<long long>(expected));
  r.add("stored_acks", static_cast<long long>(acks));
  r.add("stored_per_s", storeSecs > 0 ? static_cast<double>(acks) / storeSecs : 0.0, 0);
  r.latency("delivery_after_login", delivery);
  r.add("all_delivered_after_s", msBetween(t1, last) / 1000, 2);
  // The min keeps the unsigned subtraction from wrapping if more messages arrive than expected.
  r.add("lost", static_cast<long long>(expected - std::min(expected, delivered)));
  return static_cast<long long>(expected - std::min(expected, delivered)) + static_cast<long long>(expected - std::min(expected, acks));
}

}  // namespace mirelo::bench
