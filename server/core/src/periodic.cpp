/*
 * Calls a step on its own thread, first after one full period, until the destructor wakes and
 * joins that thread.
 */
#include "server/core/periodic.h"

namespace mirelo::server {

PeriodicTask::PeriodicTask(std::chrono::milliseconds every, std::function<void()> step) {
  if (every.count() <= 0 || !step) return;
  thread_ = std::thread([this, every, step = std::move(step)] {
    std::unique_lock lock(m_);
    while (!wake_.wait_for(lock, every, [this] { return stop_; })) {
      // Unlocked during the step so that the destructor can set stop_ meanwhile; it then waits for
      // the step to finish. The next period counts from the step's end.
      lock.unlock();
      step();
      lock.lock();
    }
  });
}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirelo::server
