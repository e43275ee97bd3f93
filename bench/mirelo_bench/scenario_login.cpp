// mirelo-bench scenario `login` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <string>

#include "bench/mirelo_bench/proc_stats.h"

namespace mirelo::bench {

long long scenarioLogin(Options& o, Bench& b, Report& r, pid_t pid) {
  if (o.tls && o.tickets) {
    // Clients that were here before: a first round of connections gets every account a ticket.
    auto before = b.make(0, o.users);
    b.connect(before);
    b.sleep(1.0);  // the tickets follow the handshakes
    b.keepTickets(before);
    b.sleep(0.5);
  }
  auto cs = b.make(0, o.users);
  const double cpu0 = pid > 0 ? cpuSecondsOf(pid) : 0;
  const auto t0 = Clock::now();
  b.connect(cs);
  double secs = b.login(cs, o.batch);
  const double withConnect = secondsSince(t0);
  if (pid > 0) r.add("login_server_cpu_ms_per_login", 1000.0 * (cpuSecondsOf(pid) - cpu0) / o.users, 2);
  r.add("connect_and_login_s", withConnect, 3);
  if (o.tls) r.add("resumed", b.resumed(cs));
  Samples per;
  for (auto* c : cs)
    if (c->dirDone) per.add(msBetween(c->loginAt, c->dirAt));
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  r.add("users", o.users);
  r.add("time_to_last_login_s", secs, 3);
  r.add("logins_per_s", (o.users - static_cast<double>(failed)) / secs, 1);
  r.latency("login", per);
  r.add("failed_logins", failed);
  if (!why.empty()) r.text("first_failure", why);
  return static_cast<long long>(failed);
}

}  // namespace mirelo::bench
