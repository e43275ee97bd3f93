// mirelo-bench scenario `hold` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "bench/mirelo_bench/messages.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "protocol/codes.h"

namespace mirelo::bench {

// Logs the users in, keeps them connected for the set duration under a steady stream of
// heartbeats, and reads the server's memory before, after the logins and at the end. The first
// reading must precede the connections, because the cost per session is the growth since then
// divided by the clients still online. The result adds up unanswered heartbeats, failed logins and
// clients not online at the end; main() takes zero as success.
long long scenarioHold(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  auto base = memoryOf(pid);
  auto cs = b.make(0, o.users);
  b.connect(cs);
  double loginSecs = b.login(cs, o.batch);
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  b.sleep(1.0);
  auto loaded = memoryOf(pid);

  // Every client beats every 5 s (spread), as clients do every 50 s, ten times denser.
  probe.reset();
  std::uint64_t beatsSent = 0, answers = 0;
  for (auto* c : cs)
    c->onMessage = [&](Client&, std::uint8_t code, std::span<const std::uint8_t>) {
      if (code == cmdHeartbeat) ++answers;
    };
  auto t0 = Clock::now();
  std::size_t next = 0;
  // 5000 clients make 1000 beats a second; walking `cs` as a ring brings each client's turn round
  // about every 5 s.
  const double perSecond = cs.size() / 5.0;
  b.runUntil(
      [&] {
        double due = perSecond * secondsSince(t0);
        // Sends what has fallen due since the last call, so a late call catches up: at 1000 a
        // second, 250 beats are due after 0.25 s.
        while (static_cast<double>(beatsSent) < due) {
          Client* c = cs[next];
          next = (next + 1) % cs.size();
          if (!c->loggedIn()) continue;
          c->send(heartbeat(*c));
          ++beatsSent;
        }
        return secondsSince(t0) >= o.duration;
      },
      o.duration + 1);
  // The last answers may still be on their way; they get up to 5 s before they count as lost.
  b.runUntil([&] { return answers >= beatsSent; }, 5);
  auto held = memoryOf(pid);
  std::size_t online = 0;
  for (auto* c : cs)
    if (c->loggedIn()) ++online;
  r.add("users", o.users);
  r.add("online_at_end", online);
  r.add("login_phase_s", loginSecs, 2);
  if (pid > 0) {
    r.add("server_rss_before_kib", base.second);
    r.add("server_rss_loaded_kib", loaded.second);
    r.add("server_rss_held_kib", held.second);
    r.add("server_kib_per_session", online ? static_cast<double>(held.second - base.second) / online : 0.0, 2);
  }
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.add("failed_logins", failed);
  if (!why.empty()) r.text("first_failure", why);
  // The counts are unsigned; min keeps the difference from wrapping if answers outnumber beats.
  long long lost = static_cast<long long>(beatsSent - std::min(beatsSent, answers));
  r.add("lost", lost);
  return lost + static_cast<long long>(failed) + static_cast<long long>(o.users - online);
}

}  // namespace mirelo::bench
