// mirelo-bench scenario `presence` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

// Measures how long one user's state change takes to reach everyone online. All users log in, then
// the first sends numbered states one at a time, and each client's handler uses the number to
// credit the arrival to its change. Arrivals still missing at the end are summed into the result.
long long scenarioPresence(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  auto cs = b.make(0, std::max(2, o.users));
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);
  b.sleep(0.5);  // the login guard of the changer ends once its login sequence is out

  Client& changer = *cs[0];
  const std::size_t receivers = cs.size();  // the changer gets its own change too
  std::vector<std::size_t> got(o.changes, 0);
  std::vector<Clock::time_point> sentAt(o.changes), lastAt(o.changes);
  for (auto& up : cs)
    up->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdUserState || peekInt32(p, 0) != changer.userId) return;
      // Byte 4 holds the text's length and the text follows; the cap of 20 limits what is read
      // whatever that byte says.
      std::size_t len = std::min<std::size_t>(p[4], 20);
      std::string text(reinterpret_cast<const char*>(p.data() + 5), len);
      if (text.size() < 2 || text[0] != 's') return;
      // The number after the 's' is the index of the change, so "s12" counts for got[12] even if
      // it arrives during a later change.
      int j = std::atoi(text.c_str() + 1);
      if (j < 0 || j >= o.changes) return;
      ++got[j];
      lastAt[j] = Clock::now();
    };
  probe.reset();
  const double cpu0 = cpuSecondsOf(pid);
  Samples fan, first;
  for (int j = 0; j < o.changes; ++j) {
    sentAt[j] = Clock::now();
    changer.send(stateMessage(changer.userId, "s" + std::to_string(j)));
    b.runUntil([&] { return got[j] >= receivers; }, 10);
    // Time to the last receiver that got the change; one that reached nobody adds no sample and
    // shows only in lost.
    if (got[j]) fan.add(msBetween(sentAt[j], lastAt[j]));
    b.sleep(0.1);
  }
  long long lost = 0;
  for (int j = 0; j < o.changes; ++j) lost += static_cast<long long>(receivers - got[j]);
  r.add("online_users", receivers);
  r.add("login_phase_s", loginSecs, 2);
  r.add("changes", o.changes);
  r.latency("fanout", fan);
  // What one change costs the server (the probe's heartbeats included): its writes to everyone.
  if (pid > 0) r.add("server_cpu_ms_per_change", (cpuSecondsOf(pid) - cpu0) * 1e3 / o.changes, 2);
  r.add("lost", lost);
  return lost;
}

}  // namespace mirelo::bench
