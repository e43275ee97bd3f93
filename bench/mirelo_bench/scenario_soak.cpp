// mirelo-bench scenario `soak` (see scenarios.h).
#include "bench/mirelo_bench/scenarios.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mirelo_bench/messages.h"
#include "bench/mirelo_bench/proc_stats.h"
#include "protocol/codes.h"
#include "server/admin/control.h"

namespace mirelo::bench {

// A working day compressed, for what the server keeps: residents log in in the morning and stay;
// meanwhile `--window` connections at a time cycle through health checks (plain and TLS), resets,
// wrong passwords, logins dropped before their answer, sessions (login, a presence change, a
// message to a resident, a heartbeat, logout) and take-overs by a second login. Every `--sample`
// seconds the cycles pause until the server is quiet (nothing in flight for a second), and a row
// is taken: connection cycles so far, the server's resident memory, open files and threads, and
// its live-object counts ("admin stats", with --home or --admin). Quiet rows compare like with like. Runs
// until `--cycles` cycles or `--duration` seconds. After the warm-up (the first tenth of the
// cycles) memory should stay flat.
long long scenarioSoak(Options& o, Bench& b, Report& r, pid_t pid, Probe& probe) {
  enum class Kind { Health, HealthTls, Reset, WrongPassword, Dropped, Session, Takeover };
  // One round of the day's mix; TLS health checks only when the server has a TLS port.
  std::vector<Kind> mix = {Kind::Health,  Kind::Session, Kind::WrongPassword, Kind::Health, Kind::Dropped,
                           Kind::Session, Kind::Reset,   Kind::HealthTls,     Kind::Session, Kind::Takeover};
  if (o.tlsPort == 0) std::erase(mix, Kind::HealthTls);
  auto& io = b.io();
  asio::ssl::context tlsCtx(asio::ssl::context::tls_client);
  tlsCtx.set_verify_mode(asio::ssl::verify_none);  // the figures are about what the server keeps
  const asio::ip::address host = asio::ip::make_address(o.host);
  const asio::ip::tcp::endpoint plainEp(host, static_cast<unsigned short>(o.port));
  const asio::ip::tcp::endpoint tlsEp(host, static_cast<unsigned short>(o.tlsPort));

  // The morning: residents log in and stay for the day.
  auto residents = b.make(0, o.users);
  b.connect(residents);
  b.login(residents, o.batch);
  std::string why;
  const std::size_t residentFailures = b.failures(residents, &why);
  std::vector<std::int32_t> residentIds;
  for (auto* c : residents)
    if (c->loggedIn() && c->userId) residentIds.push_back(c->userId);
  if (residentIds.empty()) throw std::runtime_error("no resident logged in: " + why);

  std::uint64_t cycles = 0, failures = 0, seq = 0;
  std::string firstFailure;
  auto fail = [&](const std::string& what) {
    ++failures;
    if (firstFailure.empty()) firstFailure = what;
  };
  // Closed clients wait here until their aborted handlers have run.
  std::deque<std::pair<Clock::time_point, std::unique_ptr<Client>>> graveyard;
  auto bury = [&](std::unique_ptr<Client> c) {
    c->onMessage = nullptr;
    c->close();
    graveyard.emplace_back(Clock::now(), std::move(c));
  };
  const int slots = std::max(1, o.window);
  const auto t0 = Clock::now();
  bool stopping = false;
  std::size_t busySlots = 0;
  std::size_t nextKind = 0;
  std::function<void(int)> runSlot;
  bool pausing = false;  // for a quiet sample
  auto finish = [&](int slot) {
    if (stopping || (o.cycles > 0 && cycles >= static_cast<std::uint64_t>(o.cycles)) || secondsSince(t0) >= o.duration) {
      stopping = true;
      --busySlots;
      return;
    }
    if (pausing) {
      --busySlots;
      return;
    }
    asio::post(io, [&, slot] { runSlot(slot); });
  };
  auto fresh = [&](int account) { return std::make_unique<Client>(io, account); };
  // Connects `c` (TLS when asked), then `next`; a failure is counted and the slot goes on.
  auto connect = [&](Client* c, bool tls, std::function<void()> next, int slot) {
    c->sock.async_connect(tls ? tlsEp : plainEp, [&, c, tls, next = std::move(next), slot](std::error_code ec) {
      ++cycles;
      if (ec) {
        fail("connect: " + ec.message());
        return finish(slot);
      }
      c->sock.set_option(asio::ip::tcp::no_delay(true));
      if (!tls) {
        c->connected = true;
        return next();
      }
      c->stream.useTls(tlsCtx);
      c->stream.async_handshake(asio::ssl::stream_base::client, [&, c, next, slot](std::error_code hec) {
        if (hec) {
          fail("TLS: " + hec.message());
          return finish(slot);
        }
        c->connected = true;
        next();
      });
    });
  };
  auto idOf = [&](Client& c) {
    auto it = b.directory().find(c.code);
    if (it != b.directory().end()) c.learnId(it->second);
  };
  // Each slot has two accounts of its own after the residents': one for sessions and take-overs,
  // one for the other logins (a dropped login still logs in on the server, later, and would
  // otherwise take over the slot's next session).
  runSlot = [&](int slot) {
    const Kind kind = mix[nextKind++ % mix.size()];
    const int account = o.users + 2 * slot + (kind == Kind::Session || kind == Kind::Takeover ? 0 : 1);
    std::shared_ptr<std::unique_ptr<Client>> hold = std::make_shared<std::unique_ptr<Client>>(fresh(account));
    Client* c = hold->get();
    idOf(*c);
    switch (kind) {
      case Kind::Health:
      case Kind::HealthTls:
        connect(c, kind == Kind::HealthTls, [&, hold, slot] { bury(std::move(*hold)); finish(slot); }, slot);
        break;
      case Kind::Reset:
        connect(c, false, [&, hold, c, slot] {
          std::error_code ec;
          c->sock.set_option(asio::socket_base::linger(true, 0), ec);
          bury(std::move(*hold));
          finish(slot);
        }, slot);
        break;
      case Kind::Dropped:
        connect(c, false, [&, hold, c, slot] {
          std::error_code ec;
          Bytes m = loginMessage(c->code, o.password);
          asio::write(c->sock, asio::buffer(m), ec);  // a few hundred bytes: the socket takes them at once
          bury(std::move(*hold));
          finish(slot);
        }, slot);
        break;
      case Kind::WrongPassword:
        connect(c, false, [&, hold, c, slot] {
          c->onMessage = [&, hold, slot](Client& self, std::uint8_t code, std::span<const std::uint8_t>) {
            if (code != cmdLoginResult) return;
            if (!self.loginFailed) fail("a wrong password was taken");
            asio::post(io, [&, hold, slot] { bury(std::move(*hold)); finish(slot); });
          };
          c->read();
          c->send(loginMessage(c->code, o.password + "-wrong"));
        }, slot);
        break;
      case Kind::Session:
      case Kind::Takeover: {
        // A session: login, a presence change, a message to a resident, a heartbeat, logout.
        // A take-over: the same account logs in again from a second connection, the first is told.
        auto second = std::make_shared<std::unique_ptr<Client>>();
        auto done = std::make_shared<bool>(false);
        auto end = [&, hold, second, done, slot](const std::string& failure) {
          if (*done) return;
          *done = true;
          if (!failure.empty()) fail(failure);
          asio::post(io, [&, hold, second, slot] {
            bury(std::move(*hold));
            if (*second) bury(std::move(*second));
            finish(slot);
          });
        };
        auto session = [&, end, kind](Client& s) {
          s.onMessage = [&, end, kind, beat = false](Client& self, std::uint8_t code,
                                                     std::span<const std::uint8_t>) mutable {
            if (self.loginFailed || self.closed) return end(self.failText.empty() ? "session ended" : self.failText);
            if (!beat && self.dirDone && (self.ownState || self.userId == 0)) {
              beat = true;
              self.send(stateMessage(self.userId, "离开"));
              ChatTemplate chat(residentIds[seq % residentIds.size()], self.userId, o.size);
              self.send(chat.make(seq++));
              self.send(heartbeat(self));
              return;
            }
            if (beat && code == cmdHeartbeat && kind == Kind::Session) return end({});
          };
          s.read();
          s.send(loginMessage(s.code, o.password));
          s.loginSent = true;
        };
        if (kind == Kind::Session) {
          connect(c, false, [c, session] { session(*c); }, slot);
          break;
        }
        connect(c, false, [&, c, second, end, account, slot] {
          c->onMessage = [&, second, end, account, slot](Client& first, std::uint8_t code, std::span<const std::uint8_t> p) {
            if (first.closed) return end("the first session ended");
            if (code == cmdLoginResult && first.dirDone && !p.empty() && p[1] == 0) return end({});  // told: taken over
            if (first.dirDone && (first.ownState || first.userId == 0) && !*second) {
              *second = fresh(account);
              Client* s = second->get();
              idOf(*s);
              s->onMessage = [end](Client& self, std::uint8_t, std::span<const std::uint8_t>) {
                if (self.loginFailed) end("take-over login refused: " + self.failText);
              };
              // Counted as a cycle of its own by connect().
              connect(s, false, [&, s] {
                s->read();
                s->send(loginMessage(s->code, o.password));
              }, slot);
            }
          };
          c->read();
          c->send(loginMessage(c->code, o.password));
        }, slot);
        break;
      }
    }
  };

  // Samples, with the live counts when the server's folder is known.
  struct Row {
    double t;
    std::uint64_t cycles;
    long long rss, files, threads;
    std::string live;
  };
  std::vector<Row> rows;
  auto openFiles = [&](pid_t p) -> long long {
    if (p <= 0) return 0;
    long long n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(p) + "/fd", ec), e; !ec && it != e; it.increment(ec)) ++n;
    return n;
  };
  auto threadsOf = [&](pid_t p) -> long long {
    long long n = 0;
    forEachThreadFile(p, "stat", [&](std::istringstream&) { ++n; });
    return n;
  };
  auto liveText = [&]() -> std::string {
    const std::string home = o.adminHome.empty() ? o.home : o.adminHome;
    if (home.empty()) return {};
    try {
      std::string s = server::adminRequest(fs::absolute(home), "stats");
      std::string out;
      std::istringstream in(s);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        auto tab = line.find('\t');
        std::string name = line.substr(0, tab);
        if (name == "rss_kib" || name == "open_files" || name == "threads") continue;
        out += (out.empty() ? "" : " ") + name + "=" + line.substr(tab + 1);
      }
      return out;
    } catch (const std::exception& e) {
      return std::string("stats: ") + e.what();
    }
  };
  auto sample = [&] {
    Row row{secondsSince(t0), cycles, memoryOf(pid).second, openFiles(pid), threadsOf(pid), liveText()};
    std::cerr << "soak t=" << static_cast<long long>(row.t) << "s cycles=" << row.cycles << " rss_kib=" << row.rss
              << " open_files=" << row.files << " threads=" << row.threads << (row.live.empty() ? "" : " ") << row.live
              << "\n";
    rows.push_back(std::move(row));
  };

  probe.reset();
  sample();
  busySlots = static_cast<std::size_t>(slots);
  for (int s = 0; s < slots; ++s) asio::post(io, [&, s] { runSlot(s); });
  auto lastSample = Clock::now(), lastBeat = Clock::now();
  std::optional<Clock::time_point> quietSince;
  std::size_t beatNext = 0;
  const bool ended = b.runUntil(
      [&] {
        auto now = Clock::now();
        // The residents beat as clients do, so that the online check keeps them.
        if (msBetween(lastBeat, now) >= 1000) {
          lastBeat = now;
          for (std::size_t i = 0; i < residents.size() / 20 + 1; ++i) {
            Client* rc = residents[beatNext++ % residents.size()];
            if (rc->loggedIn()) rc->send(heartbeat(*rc));
          }
        }
        while (!graveyard.empty() && msBetween(graveyard.front().first, now) > 2000) graveyard.pop_front();
        if (!stopping && !pausing && msBetween(lastSample, now) >= o.sampleSeconds * 1000) pausing = true;
        if (pausing && busySlots == 0) {
          if (!quietSince) quietSince = now;
          if (msBetween(*quietSince, now) >= 1000) {
            sample();
            lastSample = Clock::now();
            quietSince.reset();
            pausing = false;
            busySlots = static_cast<std::size_t>(slots);
            for (int s = 0; s < slots; ++s) asio::post(io, [&, s] { runSlot(s); });
          }
        }
        return stopping && busySlots == 0;
      },
      std::max(o.duration, 1.0) + o.timeout);
  b.sleep(1.0);  // the last connections end on the server too
  graveyard.clear();
  sample();

  // Flatness after the warm-up: the samples from the first one past a tenth of the cycles on.
  const std::uint64_t warm = cycles / 10;
  long long base = 0, lo = 0, hi = 0;
  bool first = true;
  for (auto& row : rows) {
    if (row.cycles < warm) continue;
    if (first) base = lo = hi = row.rss;
    first = false;
    lo = std::min(lo, row.rss);
    hi = std::max(hi, row.rss);
  }
  std::size_t online = 0;
  for (auto* c : residents)
    if (c->loggedIn()) ++online;
  r.add("residents", o.users);
  r.add("residents_online_at_end", online);
  r.add("window", slots);
  r.add("cycles", static_cast<long long>(cycles));
  r.add("cycles_per_s", cycles / std::max(0.001, rows.back().t), 1);
  if (pid > 0) {
    r.add("rss_start_kib", rows.front().rss);
    r.add("rss_after_warmup_kib", base);
    r.add("rss_end_kib", rows.back().rss);
    r.add("rss_spread_after_warmup_kib", hi - lo);
    r.add("open_files_start", rows.front().files);
    r.add("open_files_end", rows.back().files);
    r.add("threads_start", rows.front().threads);
    r.add("threads_end", rows.back().threads);
  }
  if (!rows.back().live.empty()) r.text("live_at_end", rows.back().live);
  r.add("failures", static_cast<long long>(failures));
  if (!firstFailure.empty()) r.text("first_failure", firstFailure);
  if (!ended) r.text("unfinished", "the cycles did not end within the time limit");
  return static_cast<long long>(failures + residentFailures + (residents.size() - online)) + (ended ? 0 : 1);
}

}  // namespace mirelo::bench
