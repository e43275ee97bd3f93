#include "server/sessions/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirelo::server {
namespace {

using namespace std::chrono_literals;

// Runs one pass and returns how often each index was visited.
std::vector<int> visits(FanOut& f, std::size_t count, std::size_t chunk) {
  std::vector<std::atomic<int>> seen(count);
  f.run(count, chunk, [&](std::size_t b, std::size_t e) {
    ASSERT_LE(e - b, chunk);
    for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
  });
  std::vector<int> out;
  for (auto& s : seen) out.push_back(s.load());
  return out;
}

TEST(FanOut, EveryReceiverExactlyOnce) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    FanOut f(helpers);
    for (std::size_t count : {0u, 1u, 63u, 64u, 128u, 129u, 10000u}) {
      auto v = visits(f, count, 64);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(v[i], 1) << "helpers " << helpers << ", count " << count << ", index " << i;
    }
  }
}

// A share that throws (a failed allocation on the way to one receiver) loses only its own
// receivers, on whichever thread it ran; run() then throws.
TEST(FanOut, AShareThatThrowsEndsOnlyItself) {
  for (unsigned helpers : {0u, 1u}) {
    FanOut f(helpers);
    std::vector<std::atomic<int>> seen(64 * 6);
    EXPECT_THROW(f.run(seen.size(), 64,
                       [&](std::size_t b, std::size_t e) {
                         if (b == 128 || b == 256) throw std::runtime_error("share");
                         for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
                       }),
                 std::runtime_error);
    for (std::size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(seen[i].load(), (i >= 128 && i < 192) || (i >= 256 && i < 320) ? 0 : 1)
          << "helpers " << helpers << ", index " << i;
  }
}

// The caller's first share waits until another thread has started one: it only goes on when a
// helper really works beside it. The helper's shares are slow, and still all done when run()
// returns (the caller's later sends must follow them).
TEST(FanOut, AHelperWorksBesideTheCallerAndRunWaitsForIt) {
  FanOut f(1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> byHelper{0};
  std::atomic<std::size_t> done{0};
  bool sawHelper = false;
  f.run(64 * 8, 64, [&](std::size_t b, std::size_t e) {
    if (std::this_thread::get_id() != caller) {
      byHelper.fetch_add(1);
      std::this_thread::sleep_for(30ms);
      done += e - b;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (byHelper.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    sawHelper = sawHelper || byHelper.load() > 0;
    done += e - b;
  });
  EXPECT_EQ(done.load(), 64u * 8);
  EXPECT_TRUE(sawHelper);
}

// Two socket threads broadcast at once and the only helper is held up in one pass: the other
// pass is done by its caller alone, and neither waits for the other.
TEST(FanOut, PassesOfTwoCallersBothComplete) {
  FanOut f(1);
  std::atomic<bool> release{false};
  std::atomic<std::size_t> firstDone{0}, secondDone{0};
  std::thread first([&] {
    f.run(64 * 4, 64, [&](std::size_t b, std::size_t e) {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      firstDone += e - b;
    });
  });
  std::this_thread::sleep_for(20ms);
  f.run(64 * 4, 64, [&](std::size_t b, std::size_t e) { secondDone += e - b; });
  EXPECT_EQ(secondDone.load(), 64u * 4);
  release = true;
  first.join();
  EXPECT_EQ(firstDone.load(), 64u * 4);
  // Stopped, passes still run, on their callers.
  f.stop();
  auto v = visits(f, 1000, 64);
  for (int n : v) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace mirelo::server
