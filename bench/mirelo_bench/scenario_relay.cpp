// mirelo-bench scenario `relay` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

long long scenarioRelay(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  int n = std::max(2, o.users - o.users % 2);
  auto cs = b.make(0, n);
  b.connect(cs);
  double loginSecs = b.login(cs);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  std::vector<ChatTemplate> tpl;
  for (int i = 0; i < n; ++i) tpl.emplace_back(cs[i ^ 1]->userId, cs[i]->userId, o.size);
  Samples lat;
  std::uint64_t sent = 0, delivered = 0, misrouted = 0;
  bool sending = true;
  std::uint64_t seq = 0;
  auto sendOne = [&](int i) {
    cs[i]->send(tpl[i].make(++seq));
    ++sent;
  };
  for (int i = 0; i < n; ++i)
    cs[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code != cmdChatMessage) return;
      if (peekInt32(p, 0) != c.userId || peekInt32(p, 4) != cs[i ^ 1]->userId) {
        ++misrouted;
        return;
      }
      ++delivered;
      lat.add(ChatTemplate::latencyMs(p));
      if (sending && o.rate <= 0) sendOne(i ^ 1);  // keep the sender's window full
    };

  // What the server spends with everybody online and nothing relayed (the probe's heartbeats,
  // its own timers), so that the figure per message can be shown without it as well.
  double idlePerSec = 0;
  if (pid > 0) {
    b.sleep(0.5);  // the logins' last writes
    const double c0 = preciseCpuSecondsOf(pid);
    const auto i0 = Clock::now();
    b.sleep(3.0);
    idlePerSec = (preciseCpuSecondsOf(pid) - c0) / secondsSince(i0);
  }
  double cpu0 = cpuSecondsOf(pid), precise0 = preciseCpuSecondsOf(pid);
  long long switches0 = contextSwitchesOf(pid);
  probe.reset();
  auto t0 = Clock::now();
  if (o.rate <= 0) {
    for (int w = 0; w < o.window; ++w)
      for (int i = 0; i < n; ++i) sendOne(i);
    b.sleep(o.duration);
  } else {
    // Paced sending: every millisecond, what the target rate owes, round robin over the senders.
    int next = 0;
    b.runUntil(
        [&] {
          double due = o.rate * secondsSince(t0);
          while (static_cast<double>(sent) < due) {
            sendOne(next);
            next = (next + 1) % n;
          }
          return secondsSince(t0) >= o.duration;
        },
        o.duration + 1);
  }
  sending = false;
  double sendSecs = secondsSince(t0);
  std::uint64_t deliveredAtEnd = delivered;
  b.runUntil([&] { return delivered + misrouted >= sent; }, 5);
  double cpu = cpuSecondsOf(pid) - cpu0;
  const double beyondIdle = preciseCpuSecondsOf(pid) - precise0 - idlePerSec * secondsSince(t0);
  long long switches = contextSwitchesOf(pid) - switches0;

  r.add("users", n);
  r.add("login_phase_s", loginSecs, 2);
  r.add("target_rate_per_s", o.rate, 0);
  r.add("message_bytes", 1 + TChatMessage::kSize);
  r.add("sent", static_cast<long long>(sent));
  r.add("delivered", static_cast<long long>(delivered));
  r.add("delivered_per_s", static_cast<double>(deliveredAtEnd) / sendSecs, 0);
  r.latency("latency", lat);
  r.add("latency_p999_ms", lat.pct(99.9), 3);
  if (pid > 0) {
    r.add("server_cpu_s_per_s", cpu / secondsSince(t0), 2);
    // What one relayed message costs the server (reading it, finding the receiver, writing it).
    r.add("server_cpu_us_per_msg", delivered ? cpu / static_cast<double>(delivered) * 1e6 : 0.0, 1);
    r.add("server_switches_per_msg", delivered ? static_cast<double>(switches) / static_cast<double>(delivered) : 0.0, 2);
    // The same less what the server spent idle in as long a time: the messages' own cost.
    r.add("server_idle_cpu_ms_per_s", idlePerSec * 1e3, 2);
    r.add("server_cpu_us_per_msg_beyond_idle", delivered ? beyondIdle / static_cast<double>(delivered) * 1e6 : 0.0, 1);
  }
  r.add("lost", static_cast<long long>(sent - delivered));
  r.add("misrouted", static_cast<long long>(misrouted));
  return static_cast<long long>(sent - delivered + misrouted);
}

}  // namespace mirelo::bench
