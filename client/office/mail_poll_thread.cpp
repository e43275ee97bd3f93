/*
 * Repeats a Pop3Stat check on a worker thread, waiting interval_ between two runs. The worker
 * publishes the running check in current_, where stop() finds it to abort it, and stopping_ ends
 * the loop or its wait.
 */
#include "client/office/mail_poll_thread.h"

namespace mirelo::client {

MailPollThread::MailPollThread(Pop3Account account, std::chrono::milliseconds interval, Report report)
    : account_(std::move(account)), interval_(interval), report_(std::move(report)) {}

MailPollThread::~MailPollThread() { stop(); }

void MailPollThread::start() {
  if (worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  worker_ = std::thread([this] { loop(); });
}

void MailPollThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_) current_->abort();
  }
  wake_.notify_all();
  // Joined with mutex_ released, since the worker needs that lock to see stopping_ and leave.
  if (worker_.joinable()) worker_.join();
}

void MailPollThread::loop() {
  for (;;) {
    Pop3Stat check;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      current_ = &check;
    }
    const Pop3Result result = check.run(account_);
    {
      std::unique_lock lock(mutex_);
      // Cleared under the lock before check is destroyed, so stop() cannot reach a dead object.
      current_ = nullptr;
      if (stopping_ || result.aborted) return;
      // Under the lock: once stop() holds it, no report starts any more.
      if (report_) report_(result);
      if (interval_.count() <= 0) return;
      if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
  }
}

}  // namespace mirelo::client
