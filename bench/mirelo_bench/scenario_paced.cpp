// mirelo-bench scenario `paced` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

// Pacing on: while one client receives a directory of thousands of accounts (30 ms per item),
// the other clients' heartbeats and relayed messages must not wait for it.
long long scenarioPaced(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  // Rounded down to an even number, at least 2 (7 becomes 6, 1 becomes 2), because clients are
  // paired by i ^ 1 below; with an odd count the last one's partner would lie past the end.
  int others = std::max(2, o.clients - o.clients % 2);
  auto big = b.make(0, 1);
  auto cs = b.make(1, others);
  b.connect(cs);
  // Connected now but logged in only after the others have settled, so the measured directory time
  // leaves out connecting.
  b.connect(big);
  std::cerr << "paced: logging in " << others << " clients (each receives the paced directory)...\n";
  double setup = b.login(cs);
  std::string why;
  if (std::size_t f = b.failures(cs, &why)) throw std::runtime_error(std::to_string(f) + " logins failed: " + why);

  // Each login's presence goes to everyone 20 ms apart, queued behind the directories: let those
  // tails drain (every client has seen every other's state) before measuring.
  b.runUntil(
      [&] {
        return std::all_of(cs.begin(), cs.end(),
                           [&](Client* c) { return c->stateSeen >= static_cast<std::size_t>(others); });
      },
      30);
  Samples beatLat, chatLat;
  std::uint64_t chatSent = 0, chatGot = 0, beatsSent = 0, beatsGot = 0;
  // Gates the latency samples only. The counters run regardless, so an answer that comes after the
  // measured span still counts as received.
  bool measuring = false;
  Clock::time_point t0 = Clock::now();
  double beatWorst = 0, beatWorstAt = 0, chatWorst = 0, chatWorstAt = 0;  // when the worst case came
  for (int i = 0; i < others; ++i)
    cs[i]->onMessage = [&, i](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      (void)i;
      if (code == cmdChatMessage && peekInt32(p, 0) == c.userId) {
        ++chatGot;
        if (measuring) {
          double ms = ChatTemplate::latencyMs(p);
          chatLat.add(ms);
          if (ms > chatWorst) {
            chatWorst = ms;
            chatWorstAt = secondsSince(t0);
          }
        }
      }
    };
  // Send times of each client's unanswered heartbeats, oldest first. Answers are matched to them
  // purely by order, so each send must push exactly one entry.
  std::vector<std::deque<Clock::time_point>> beatAt(others);
  for (int i = 0; i < others; ++i) {
    // Wraps the chat handler set above instead of replacing it. The copy is captured by value
    // because prev ends with this iteration.
    auto prev = cs[i]->onMessage;
    cs[i]->onMessage = [&, i, prev](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      prev(c, code, p);
      // A heartbeat answer with nothing outstanding is ignored; front() on an empty deque would be
      // undefined.
      if (code == cmdHeartbeat && !beatAt[i].empty()) {
        ++beatsGot;
        if (measuring) {
          double ms = msBetween(beatAt[i].front(), Clock::now());
          beatLat.add(ms);
          if (ms > beatWorst) {
            beatWorst = ms;
            beatWorstAt = secondsSince(t0);
          }
        }
        beatAt[i].pop_front();
      }
    };
  }
  std::vector<ChatTemplate> tpl;
  // Client i writes to its partner: 0 and 1 to each other, 2 and 3 to each other, and so on.
  for (int i = 0; i < others; ++i) tpl.emplace_back(cs[i ^ 1]->userId, cs[i]->userId, o.size);

  std::cerr << "paced: " << big[0]->code << " logs in against the directory...\n";
  probe.reset();
  measuring = true;
  b.sendLogin(*big[0]);
  // The handlers hold t0 by reference, so the times of the worst cases count from this login too.
  t0 = Clock::now();
  // Each of the others: a heartbeat every 200 ms and a chat message every 100 ms, staggered.
  std::uint64_t tick = 0;
  const double limit = o.duration > 0 && o.duration < o.timeout ? o.timeout : o.timeout;
  b.runUntil(
      [&] {
        double t = secondsSince(t0);
        std::uint64_t due = static_cast<std::uint64_t>(t / 0.01);  // 10 ms slots
        // Catches up on slots missed since the last call: at 35 ms due is 3, so ticks 0, 1 and 2
        // have been sent once the loop ends.
        for (; tick < due; ++tick) {
          int i = static_cast<int>(tick % others);
          if (tick % 2 == 0) {
            cs[i]->send(heartbeat(*cs[i]));
            beatAt[i].push_back(Clock::now());
            ++beatsSent;
          }
          // The chat comes from the client after i, wrapping to 0: with 6 others, tick 5 has i = 5
          // and client 0 sends.
          cs[(i + 1) % others]->send(tpl[(i + 1) % others].make(tick));
          ++chatSent;
        }
        return big[0]->dirDone || big[0]->closed;
      },
      limit);
  measuring = false;
  double dirSecs = secondsSince(t0);
  // Gives messages and heartbeats still under way up to 5 s to arrive before they count as lost.
  b.runUntil([&] { return chatGot >= chatSent && beatsGot >= beatsSent; }, 5);
  r.add("other_clients", others);
  r.add("others_login_phase_s", setup, 1);
  r.add("directory_accounts", big[0]->accountsSeen);
  r.add("directory_time_s", dirSecs, 1);
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.latency("heartbeat", beatLat);
  r.add("relayed", static_cast<long long>(chatSent));
  r.latency("relay", chatLat);
  r.add("heartbeat_worst_at_s", beatWorstAt, 2);
  r.add("relay_worst_at_s", chatWorstAt, 2);
  long long lost = static_cast<long long>(chatSent - std::min(chatSent, chatGot)) +
                   static_cast<long long>(beatsSent - std::min(beatsSent, beatsGot));
  r.add("lost", lost);
  if (!big[0]->dirDone) {
    r.text("first_failure", big[0]->failText.empty() ? "directory incomplete" : big[0]->failText);
    // Raised after "lost" was reported, so an incomplete directory makes the returned count one
    // higher than the reported one.
    ++lost;
  }
  return lost;
}

}  // namespace mirelo::bench
