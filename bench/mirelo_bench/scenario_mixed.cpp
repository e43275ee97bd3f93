// mirelo-bench scenario `mixed` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "protocol/codes.h"
#include "protocol/presence.h"
#include "protocol/records.h"

namespace mirelo::bench {

// An office day compressed into `duration`: logins in waves, presence changes, chat bursts
// between pairs, group messages to 16 people (one copy per participant), heartbeats.
long long scenarioMixed(Options& o, Bench& b, Report& r, pid_t, Probe& probe) {
  // The same minimum of 32 is used by main() when it sizes the accounts, so every client has one
  // even with a smaller --users.
  const int n = std::max(32, o.users);
  auto cs = b.make(0, n);
  b.connect(cs);
  // The fixed seed repeats the sequence of draws, but not the whole run: what a draw decides also
  // depends on elapsed time and on who is online.
  std::mt19937 rng(7);
  Samples chatLat, groupLat, loginLat, stateLat;
  std::uint64_t chatSent = 0, chatGot = 0, groupSent = 0, groupGot = 0, stateSent = 0, beatsSent = 0, beats = 0;
  // An hour in the past, so that the one-second spacing between presence changes does not hold
  // back a user's first one.
  std::vector<Clock::time_point> lastState(n, Clock::now() - std::chrono::hours(1));
  for (auto& up : cs)
    up->onMessage = [&](Client& c, std::uint8_t code, std::span<const std::uint8_t> p) {
      if (code == cmdHeartbeat) ++beats;
      if (code == cmdChatMessage && peekInt32(p, 0) == c.userId) {
        bool group = peekInt32(p, 436) > 1;
        (group ? groupGot : chatGot)++;
        (group ? groupLat : chatLat).add(ChatTemplate::latencyMs(p));
      }
    };
  probe.reset();
  auto t0 = Clock::now();
  const double D = o.duration;
  // Logins spread over the first fifth of the day.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t logged = 0;
  std::uint64_t seq = 0;
  // A user takes part, as sender or receiver, only once both flags are set; logged in alone is not
  // enough.
  auto online = [&](int i) { return cs[i]->loggedIn() && cs[i]->ownState; };
  std::vector<Clock::time_point> nextBeat(n, Clock::now());
  // Scatters the first beats over 0 to 4999 ms, so that the clients do not all beat in the same
  // tick.
  for (int i = 0; i < n; ++i) nextBeat[i] += std::chrono::milliseconds(rng() % 5000);
  auto lastTick = Clock::now();
  b.runUntil(
      [&] {
        double t = secondsSince(t0);
        // Time since the previous tick scales the chances below, which keeps the rates independent
        // of how often the loop runs: at 10 ms a tick, 0.2 bursts a second become a chance of
        // 0.002.
        double dt = std::chrono::duration<double>(Clock::now() - lastTick).count();
        lastTick = Clock::now();
        // With 1000 users and a day of 10 s the logins take 2 s; at 0.5 s, a quarter of that, 250
        // have been sent.
        while (logged < order.size() && logged < order.size() * std::min(1.0, t / (D / 5))) {
          b.sendLogin(*cs[order[logged++]]);
        }
        if (t < D) {
          // Per online user and second: 0.02 presence changes, 0.2 chat bursts, 0.01 group messages.
          std::uniform_real_distribution<double> u(0, 1);
          for (int i = 0; i < n; ++i) {
            if (!online(i)) continue;
            if (Clock::now() >= nextBeat[i]) {
              cs[i]->send(heartbeat(*cs[i]));
              ++beatsSent;
              // Counted from the old due time, not from now, so late ticks do not shift the
              // rhythm.
              nextBeat[i] += std::chrono::seconds(5);
            }
            // Besides the chance, a change needs more than a second since this user's last one and
            // since the time in dirAt.
            if (u(rng) < 0.02 * dt && Clock::now() - lastState[i] > std::chrono::seconds(1) &&
                secondsSince(cs[i]->dirAt) > 1) {
              cs[i]->send(stateMessage(cs[i]->userId, std::string((rng() & 1) ? presence::kBusy : presence::kOnline)));
              lastState[i] = Clock::now();
              ++stateSent;
            }
            if (u(rng) < 0.2 * dt) {
              int j = static_cast<int>(rng() % n);
              // Drawing oneself or an offline partner ends this user's turn for the tick, so the
              // group draw below is skipped too.
              if (j == i || !online(j)) continue;
              int burst = 1 + static_cast<int>(rng() % 5);
              // One template serves the whole burst of 1 to 5 messages; make() gives each its own
              // send time and number.
              ChatTemplate tpl(cs[j]->userId, cs[i]->userId, o.size);
              for (int k = 0; k < burst; ++k) {
                cs[i]->send(tpl.make(++seq));
                ++chatSent;
              }
            }
            if (u(rng) < 0.01 * dt) {
              // The sender is in the room list but not in `members`, so no copy goes to the
              // sender. If no member is found, nothing is sent.
              std::vector<std::int32_t> room{cs[i]->userId};
              std::vector<int> members;
              // The limit of 200 tries ends the search when fewer than 15 others are online, as
              // early in the day.
              for (int tries = 0; tries < 200 && members.size() < 15; ++tries) {
                int j = static_cast<int>(rng() % n);
                if (j != i && online(j) && std::find(members.begin(), members.end(), j) == members.end()) {
                  members.push_back(j);
                  room.push_back(cs[j]->userId);
                }
              }
              for (int j : members) {
                // The copies share the room list but differ in receiver and sequence number.
                // groupSent counts copies, not messages, to match groupGot, which counts arrivals
                // at each receiver.
                cs[i]->send(ChatTemplate(cs[j]->userId, cs[i]->userId, o.size, 1, room).make(++seq));
                ++groupSent;
              }
            }
          }
        }
        return t >= D;
      },
      D + 1);
  // Nothing new is sent from here on, so the sent counts are fixed and the receivers get up to 5 s
  // to reach them.
  b.runUntil([&] { return chatGot >= chatSent && groupGot >= groupSent && beats >= beatsSent; }, 5);
  // Logins sent near the end of their wave may still be running; wait for them before latencies
  // and failures are taken.
  b.runUntil([&] { return std::all_of(cs.begin(), cs.end(), [](auto& c) { return c->loggedIn() && c->ownState; }); }, o.timeout);
  for (auto& c : cs)
    if (c->dirDone) loginLat.add(msBetween(c->loginAt, c->dirAt));
  std::string why;
  std::size_t failed = b.failures(cs, &why);
  r.add("users", n);
  r.add("day_s", D, 1);
  r.latency("login", loginLat);
  r.add("presence_changes", static_cast<long long>(stateSent));
  r.add("chat_sent", static_cast<long long>(chatSent));
  r.latency("chat", chatLat);
  r.add("group_copies_sent", static_cast<long long>(groupSent));
  r.latency("group", groupLat);
  r.add("heartbeats", static_cast<long long>(beatsSent));
  r.add("failed_logins", failed);
  // min keeps these unsigned differences at zero instead of wrapping when more arrived than was
  // sent.
  const auto chatLost = static_cast<long long>(chatSent - std::min(chatSent, chatGot));
  const auto groupLost = static_cast<long long>(groupSent - std::min(groupSent, groupGot));
  const auto beatsLost = static_cast<long long>(beatsSent - std::min(beatsSent, beats));
  r.add("chat_lost", chatLost);
  r.add("group_lost", groupLost);
  r.add("heartbeats_unanswered", beatsLost);
  long long lost = chatLost + groupLost + beatsLost;
  r.add("lost", lost);
  if (!why.empty()) r.text("first_failure", why);
  return lost + static_cast<long long>(failed);
}

}  // namespace mirelo::bench
