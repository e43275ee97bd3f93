// The socket threads under light work: a handler every 5 ms on the first thread, 80 times. The
// figure is how often the standby thread was called in meanwhile: none on a quiet machine. On a
// loaded one the first thread waits for a core, which rightly calls the standby in, so this is a
// figure to read, not a test.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <future>

#include "server/core/io_threads.h"

using namespace mirelo::server;
using namespace std::chrono_literals;

static void BM_LightWorkCallsInTheStandby(benchmark::State& state) {
  double joins = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    IoThreadsOptions o;
    o.most = 2;
    o.interval = 20ms;
    o.leaveAfter = 200ms;
    IoThreads threads(io, o);
    threads.start();
    asio::steady_timer tick(io);
    int ran = 0;
    std::promise<void> done;
    std::function<void()> again = [&] {
      if (++ran == 80) return done.set_value();
      tick.expires_after(5ms);
      tick.async_wait([&](std::error_code ec) {
        if (!ec) again();
      });
    };
    asio::post(io, again);
    done.get_future().wait();
    joins += threads.joins();
    guard.reset();
    io.stop();
    threads.join();
  }
  state.counters["joins_per_run"] = benchmark::Counter(joins, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LightWorkCallsInTheStandby)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
