// A step run every so often on a thread of its own, for slow periodic work that must not hold
// up the sockets (the hourly figures line, the directory sync). The first run comes one interval
// after the start. Destruction stops it, waiting for a run in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mirelo::server {

class PeriodicTask {
 public:
  // `every` <= 0: never runs (no thread).
  PeriodicTask(std::chrono::milliseconds every, std::function<void()> step);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mirelo::server
