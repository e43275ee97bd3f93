// mirelo-bench's heartbeat probe: a few connections that never log in (a heartbeat is answered on
// any connection), each sending one heartbeat every --probe-ms, on a thread and io_context of
// their own so that the load on the main thread does not delay them. The report gives the
// largest gap between two answers: a server that stalls shows there. start(), reset(), report()
// and stop() are called from the main thread; the links live on the probe's thread.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "bench/mirelo_bench/common.h"
#include "bench/mirelo_bench/figures.h"
#include "bench/mirelo_bench/options.h"
#include "protocol/framing.h"

namespace mirelo::bench {

class Probe {
 public:
  Probe(const Options& o) : o_(o) {}
  ~Probe() { stop(); }

  void start();
  void stop();

  // Figures since the last call (started at the beginning of the measured phase).
  void reset();
  void report(Report& r);

 private:
  struct Link {
    explicit Link(asio::io_context& io);
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    FrameReader reader{Direction::ServerToClient};
    std::deque<Clock::time_point> pending;
    Clock::time_point lastAnswer = Clock::now();
    double maxGap = 0;
    Samples rtt;
    std::size_t sent = 0, answered = 0;
    Bytes beat;
  };

  void tick(Link& l);
  void read(Link& l);

  const Options& o_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Link>> links_;
  bool stopping_ = false;  // probe thread only
  std::thread thread_;
};

}  // namespace mirelo::bench
