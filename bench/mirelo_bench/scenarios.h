// mirelo-bench's scenarios, one file each. A scenario makes, connects and logs in the clients it
// needs through the harness, drives its load, fills the report with its figures and returns the
// number of lost or failed items (0: a clean run). `pid` is the server's process (0 when unknown:
// then no server figures); the probe is reset where the measured phase starts. Main thread only.
#pragma once

#include <sys/types.h>

#include "bench/mirelo_bench/figures.h"
#include "bench/mirelo_bench/harness.h"
#include "bench/mirelo_bench/heartbeat_probe.h"
#include "bench/mirelo_bench/options.h"

namespace mirelo::bench {

// N users log in at once: time to the last login, logins/s, per-login latency.
long long scenarioLogin(Options& o, Bench& b, Report& r, pid_t pid);
// Pairs of users chat through the server: delivered/s, latency, server CPU per message.
long long scenarioRelay(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// One user changes state: time until every online user had each change.
long long scenarioPresence(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// Cluster nodes: one is killed; time until the others' users saw its users go offline.
long long scenarioFailover(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// Messages to offline users: stored/s, delivery after their login (and a wrong-password storm).
long long scenarioOffline(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// Sessions held with heartbeats: server memory per session.
long long scenarioHold(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// An office day compressed: logins, presence, chat bursts, group messages, heartbeats.
long long scenarioMixed(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// Pacing on: others' heartbeats and messages while one client receives a large directory.
long long scenarioPaced(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);
// Connection cycles of a working day: what the server keeps (memory, files, threads, live counts).
long long scenarioSoak(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe);

}  // namespace mirelo::bench
