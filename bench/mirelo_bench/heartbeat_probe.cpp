// mirelo-bench's heartbeat probe (see heartbeat_probe.h).
#include "bench/mirelo_bench/heartbeat_probe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "protocol/codes.h"
#include "protocol/records.h"

namespace mirelo::bench {

// Measures how promptly the server answers heartbeats, over connections of its own that never log
// in. Each link sends one prebuilt message at a fixed interval while a read loop pairs answers
// with send times. Once start() has launched the thread, reset(), report() and stop() post their
// work to it, so link state needs no lock.
Probe::Link::Link(asio::io_context& io) : sock(io), timer(io), beat(buildMessage(cmdHeartbeat, THeartbeat{-1})) {}

// Reads and timers are armed before the thread starts, so nothing runs concurrently yet and
// io_.run() has work to wait for.
void Probe::start() {
  if (o_.probes <= 0) return;
  for (int i = 0; i < o_.probes; ++i) links_.push_back(std::make_unique<Link>(io_));
  for (auto& l : links_) {
    std::error_code ec;
    l->sock.connect({asio::ip::make_address(o_.host), static_cast<unsigned short>(o_.port)}, ec);
    if (ec) throw std::runtime_error("probe connect: " + ec.message());
    l->sock.set_option(asio::ip::tcp::no_delay(true));
    read(*l);
    tick(*l);
  }
  thread_ = std::thread([this] { io_.run(); });
}

void Probe::stop() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    // Cancelling cannot recall a timer handler already queued as expired; this flag keeps it from
    // sending again.
    stopping_ = true;
    for (auto& l : links_) {
      std::error_code ec;
      l->timer.cancel();
      l->sock.close(ec);
    }
  });
  thread_.join();
}

// Returns before the reset takes effect. Pending heartbeats stay, so their answers still pair up
// correctly.
void Probe::reset() {
  asio::post(io_, [this] {
    for (auto& l : links_) {
      l->maxGap = 0;
      l->rtt.v.clear();
      l->lastAnswer = Clock::now();
    }
  });
}

void Probe::report(Report& r) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  double gap = 0;
  Samples rtt;
  std::size_t unanswered = 0;
  asio::post(io_, [&] {
    for (auto& l : links_) {
      // Includes the silence still running: a largest gap of 40 ms and a last answer 900 ms ago
      // give 900.
      gap = std::max(gap, std::max(l->maxGap, msBetween(l->lastAnswer, Clock::now())));
      rtt.v.insert(rtt.v.end(), l->rtt.v.begin(), l->rtt.v.end());
      // Heartbeats younger than a second may still be on their way.
      for (auto& t : l->pending)
        if (msBetween(t, Clock::now()) > 1000) ++unanswered;
    }
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
    r.text("probe", "no answer from the probe thread");
    return;
  }
  r.add("probe_interval_ms", o_.probeMs);
  r.add("probe_max_gap_ms", gap, 1);
  r.add("probe_rtt_p99_ms", rtt.pct(99), 3);
  r.add("probe_rtt_max_ms", rtt.max(), 3);
  r.add("probe_unanswered", unanswered);
}

// Does not wait for earlier answers, so pending grows while the server is silent.
void Probe::tick(Link& l) {
  l.pending.push_back(Clock::now());
  ++l.sent;
  asio::async_write(l.sock, asio::buffer(l.beat), [](std::error_code, std::size_t) {});
  l.timer.expires_after(std::chrono::milliseconds(o_.probeMs));
  l.timer.async_wait([this, &l](std::error_code ec) {
    if (!ec && !stopping_) tick(l);
  });
}

void Probe::read(Link& l) {
  auto area = l.reader.prepare(256);
  l.sock.async_read_some(asio::buffer(area.data(), area.size()), [this, &l](std::error_code ec, std::size_t n) {
    if (ec) return;
    l.reader.commit(n);
    while (auto m = l.reader.next()) {
      if (m->code != cmdHeartbeat) continue;
      auto now = Clock::now();
      l.maxGap = std::max(l.maxGap, msBetween(l.lastAnswer, now));
      l.lastAnswer = now;
      ++l.answered;
      // Answers are matched by order alone: beats sent at 0 and 100 ms and answered at 130 and 135
      // give 130 and 35.
      if (!l.pending.empty()) {
        l.rtt.add(msBetween(l.pending.front(), now));
        l.pending.pop_front();
      }
    }
    read(l);
  });
}

}  // namespace mirelo::bench
