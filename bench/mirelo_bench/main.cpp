// mirelo-bench: a load generator speaking the client side of the protocol for thousands of
// simulated users from one process (one I/O thread), printing what it measured.
//
//   mirelo-bench SCENARIO [options]
//   scenarios: login relay presence offline hold mixed paced failover soak
//
// Server: --home DIR prepares DIR (Server.ini on SQLite, init-db and seed-demo when the database
// is new or seeded with another size) and runs mirelo-server there for the run; or --host/--port
// (and --server-pid for its memory) attach to a running one.
//
// Every run also keeps a few extra connections sending heartbeats every 20 ms on a thread of
// their own and reports the largest gap between two answers: a server that stalls shows there.
//
// The parts: options (the command line), server_launch (the server of a run), proc_stats (the
// server's figures from /proc), heartbeat_probe, client (one simulated client) and messages (what
// it sends), harness (the clients of a run and their I/O), figures (the report), and one
// scenario_*.cpp per scenario.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "bench/mirelo_bench/figures.h"
#include "bench/mirelo_bench/harness.h"
#include "bench/mirelo_bench/heartbeat_probe.h"
#include "bench/mirelo_bench/options.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "bench/mirelo_bench/scenarios.h"
#include "bench/mirelo_bench/server_launch.h"

using namespace mirelo::bench;

namespace {

void raiseFileLimit(std::size_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // A privileged run may raise the hard limit too; the server started here inherits it.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // What each scenario needs by default.
  if (o.users == 0) {
    static const std::map<std::string, int> defaults{{"login", 2000}, {"relay", 2000}, {"presence", 10000},
                                                     {"offline", 1000}, {"hold", 5000}, {"mixed", 1000},
                                                     {"paced", 0}, {"failover", 300}, {"soak", 50}};
    o.users = defaults.at(o.scenario);
  }
  int needAccounts = o.scenario == "paced" ? std::max(2000, o.clients + 1)
                     : o.scenario == "soak"  ? o.users + 2 * std::max(1, o.window) + 1
                                             : std::max(o.users, 32);
  if (o.accounts < needAccounts) o.accounts = needAccounts;
  bool pacing = o.pacing < 0 ? o.scenario == "paced" : o.pacing != 0;
  if (o.scenario == "paced" && o.probeMs < 40) o.probeMs = 40;  // paced answers are 30 ms apart
  raiseFileLimit(static_cast<std::size_t>(o.users + o.clients) * 2 + 4096);

  Report r;
  long long bad = 0;
  try {
    Server server(o);
    server.start(o.accounts, pacing);
    pid_t pid = o.serverPid;
    Probe probe(o);
    probe.start();
    Report body;
    const double cpuAtStart = cpuSecondsOf(pid);
    {
      Bench b(o);
      if (o.scenario != "paced") b.scout();
      if (o.scenario == "login") bad = scenarioLogin(o, b, body, pid);
      else if (o.scenario == "relay") bad = scenarioRelay(o, b, body, pid, probe);
      else if (o.scenario == "presence") bad = scenarioPresence(o, b, body, pid, probe);
      else if (o.scenario == "offline") bad = scenarioOffline(o, b, body, pid, probe);
      else if (o.scenario == "hold") bad = scenarioHold(o, b, body, pid, probe);
      else if (o.scenario == "mixed") bad = scenarioMixed(o, b, body, pid, probe);
      else if (o.scenario == "failover") bad = scenarioFailover(o, b, body, pid, probe);
      else if (o.scenario == "soak") bad = scenarioSoak(o, b, body, pid, probe);
      else bad = scenarioPaced(o, b, body, pid, probe);
      auto mem = memoryOf(pid);
      r.text("scenario", o.scenario);
      r.add("cores", static_cast<int>(std::thread::hardware_concurrency()));
      std::string load = readFile("/proc/loadavg");
      r.text("loadavg", load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)));
      r.add("pacing", pacing ? 1 : 0);
      r.text("transport", o.tls ? "TLS" : "plain");
      r.add("accounts", o.accounts);
      r.rows.insert(r.rows.end(), body.rows.begin(), body.rows.end());
      probe.report(r);
      if (pid > 0) {
        r.add("server_cpu_s", cpuSecondsOf(pid) - cpuAtStart, 2);
        r.add("server_peak_rss_kib", mem.first);
        r.add("server_rss_kib", mem.second);
      }
    }
    probe.stop();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "mirelo-bench " << o.scenario << ": " << e.what() << "\n";
    r.print(o.json);
    return 1;
  }
  r.print(o.json);
  return bad == 0 ? 0 : 1;
}
