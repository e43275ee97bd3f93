// The socket threads: the standby thread called in while the first is kept busy or blocked (and
// then really running handlers beside it), sent back once it is quiet. That light work stays on
// one thread depends on the machine's load: a figure of server_core_bench.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/core/io_threads.h"

using namespace mirelo::server;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& what, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return what();
}

IoThreadsOptions quick() {
  IoThreadsOptions o;
  o.most = 2;
  o.interval = 20ms;
  o.leaveAfter = 200ms;
  return o;
}

// A context run by IoThreads, stopped and joined at the end however the test ends.
struct Running {
  explicit Running(IoThreadsOptions o) : threads(io, o) { threads.start(); }
  ~Running() {
    guard.reset();
    io.stop();
    threads.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  IoThreads threads;
};

}  // namespace

TEST(IoThreads, BusyFirstThreadCallsTheStandbyInAndItLeavesWhenQuiet) {
  Running r(quick());
  asio::io_context& io = r.io;
  IoThreads& threads = r.threads;
  // The first thread spins until a handler posted after it has run elsewhere.
  std::atomic<bool> other{false};
  std::promise<std::thread::id> spinner;
  asio::post(io, [&] {
    spinner.set_value(std::this_thread::get_id());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!other && std::chrono::steady_clock::now() < end) {
    }
  });
  const auto spinningOn = spinner.get_future().get();
  std::atomic<bool> elsewhere{false};
  asio::post(io, [&] {
    elsewhere = std::this_thread::get_id() != spinningOn;
    other = true;
  });
  ASSERT_TRUE(waitFor([&] { return other.load(); }, 8s)) << "nobody ran the second handler";
  EXPECT_TRUE(elsewhere);
  EXPECT_GE(threads.joins(), 1u);
  EXPECT_TRUE(waitFor([&] { return threads.running() == 1; }, 3s)) << "the standby thread stayed";
}

// A first thread blocked in a call (no CPU, no wait for a core) holds up the work all the same.
TEST(IoThreads, BlockedFirstThreadCallsTheStandbyIn) {
  Running r(quick());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blocked;
  asio::post(r.io, [&] {
    blocked.set_value();
    released.wait_for(10s);
  });
  blocked.get_future().wait();
  std::atomic<bool> ran{false};
  asio::post(r.io, [&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }, 5s)) << "nobody ran the second handler";
  release.set_value();
  EXPECT_GE(r.threads.joins(), 1u);
}

TEST(IoThreads, StopsWhileTheStandbyIsIn) {
  Running r(quick());
  r.threads.callIn();
  ASSERT_TRUE(waitFor([&] { return r.threads.running() == 2; }, 3s));
  r.io.stop();
  r.threads.join();
  EXPECT_EQ(r.threads.running(), 0u);
}
