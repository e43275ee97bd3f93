// mirelo-bench scenario `failover` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <signal.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/codes.h"
#include "protocol/presence.h"
#include "protocol/records.h"
#include "protocol/text.h"

namespace mirelo::bench {

// Cluster nodes: users spread over them; the second node is killed (SIGKILL) and the time is
// taken until every user on the other nodes has seen every user of the dead node go offline.
long long scenarioFailover(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  const std::size_t nodes = o.ports.size();
  if (nodes < 2 || o.serverPids.size() != nodes)
    throw std::runtime_error("failover needs --ports and --server-pids of at least two running nodes");
  auto cs = b.make(0, std::max(static_cast<int>(nodes) * 2, o.users));
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);
  b.sleep(1.0);  // presence has crossed the bus

  std::unordered_set<std::int32_t> victims;
  std::vector<Client*> watchers;
  for (auto* c : cs) (c->index % nodes == 1 ? victims.insert(c->userId), (void)0 : watchers.push_back(c));
  const std::string offline = utf8ToGbk(std::string(presence::kOffline));  // as the wire has it
  std::unordered_map<Client*, std::unordered_set<std::int32_t>> seen;
  std::unordered_map<Client*, Clock::time_point> doneAt;
  Clock::time_point firstAt{};
  for (auto* w : watchers)
    w->onMessage = [&](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdUserState || !victims.count(peekInt32(p, 0))) return;
      std::size_t len = std::min<std::size_t>(p[4], 20);
      if (std::string(reinterpret_cast<const char*>(p.data() + 5), len) != offline) return;
      if (firstAt == Clock::time_point{}) firstAt = Clock::now();
      auto& s = seen[&c];
      s.insert(peekInt32(p, 0));
      if (s.size() == victims.size() && !doneAt.count(&c)) doneAt[&c] = Clock::now();
    };
  probe.reset();
  const auto killedAt = Clock::now();
  ::kill(o.serverPids[1], SIGKILL);
  for (auto* c : cs)
    if (c->index % nodes == 1) c->closed = true;  // their node is gone; not counted as failures
  b.runUntil([&] { return doneAt.size() == watchers.size(); }, std::min(o.timeout, 120.0));
  Samples each;
  for (auto& [c, at] : doneAt) each.add(msBetween(killedAt, at));
  r.add("nodes", static_cast<long long>(nodes));
  r.add("login_phase_s", loginSecs, 2);
  r.add("users_on_killed_node", static_cast<long long>(victims.size()));
  r.add("watchers", static_cast<long long>(watchers.size()));
  r.add("first_offline_ms", firstAt == Clock::time_point{} ? -1.0 : msBetween(killedAt, firstAt), 0);
  r.latency("all_offline", each);
  const long long missing = static_cast<long long>(watchers.size() - doneAt.size());
  r.add("watchers_not_told", missing);
  return missing;
}

}  // namespace mirelo::bench
