// The threads that run the sockets' io_context: the first always, the others only while the
// work needs them.
//
// Two threads sharing one io_context wake each other after nearly every event (the reactor is
// handed to the idle thread whenever handlers are left over), which on a virtual machine costs
// more than the event itself: at a steady few thousand single messages a second one thread that
// sleeps between events spends a fifth to a third less CPU per message, and its latency is no
// worse. A second thread pays off only once the first cannot keep up: when it is busy, or waits
// for a core behind other processes. So the first thread runs the context for ever; a watcher
// samples its demand (CPU time plus time spent waiting for a core, from the kernel's scheduler
// statistics) every `interval` and whether a handler it posted last time has run; above
// `joinAbove` of the interval, or with that handler still waiting, the standby threads join the
// context, and once the demand of all of them together stays below `leaveBelow` for
// `leaveAfter` they leave it again.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelo::server {

struct IoThreadsOptions {
  unsigned most = 2;  // the first thread and up to most-1 standby threads
  std::chrono::milliseconds interval{100};
  // Shares of one core. One thread at 20 000 relayed messages a second is at 0.3-0.6 and keeps
  // its latency; two would cost a third more CPU a message there.
  double joinAbove = 0.8;   // the first thread alone
  double leaveBelow = 0.4;  // all running threads together
  std::chrono::milliseconds leaveAfter{2000};
};

class IoThreads {
 public:
  IoThreads(asio::io_context& io, IoThreadsOptions opt);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  void start();
  // Joins every thread; the context must have been stopped (or run out of work) first.
  void join();

  // How many threads run the context now; how often the standby threads have joined.
  unsigned running() const { return running_.load(); }
  unsigned joins() const { return joins_.load(); }
  // Calls the standby threads in at once (tests; a moment the owner knows to be busy).
  void callIn();

 private:
  // CPU and run-queue waiting time of one thread so far, in nanoseconds; -1 if unknown, -2 for a
  // thread that has not started.
  long long demandOf(std::size_t index);  // on the watcher's thread only
  void standby(std::size_t index);
  void watch();
  void setWanted(bool on);

  asio::io_context& io_;
  IoThreadsOptions opt_;
  std::thread first_;
  std::vector<std::thread> standby_;
  std::thread watcher_;
  std::vector<std::atomic<int>> tids_;  // [0]: the first thread, then the standby threads
  std::vector<int> statFds_;             // their scheduler statistics, opened by the watcher

  std::mutex m_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool ending_ = false;
  std::atomic<unsigned> running_{0};
  std::atomic<unsigned> joins_{0};
};

}  // namespace mirelo::server
