// The mailbox poller: a worker thread that counts the messages of one POP3 mailbox at once and then
// every interval, and hands each outcome to its owner.
//
// Threading: construct, start() and stop() on one thread (the main thread). `report` runs on the
// worker thread and must only hand the result over (e.g. a queued call). stop() returns only when
// the worker has ended, which is at once: the wait between checks is woken and a running check is
// aborted mid-transfer. Once stop() has begun, `report` is not called again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client/office/pop3_stat.h"

namespace mirelo::client {

class MailPollThread {
 public:
  using Report = std::function<void(const Pop3Result&)>;

  // `interval` zero or less: one check, then the thread ends.
  MailPollThread(Pop3Account account, std::chrono::milliseconds interval, Report report);
  ~MailPollThread();  // stops
  MailPollThread(const MailPollThread&) = delete;
  MailPollThread& operator=(const MailPollThread&) = delete;

  void start();
  void stop();
  bool running() const { return worker_.joinable(); }

 private:
  void loop();

  const Pop3Account account_;
  const std::chrono::milliseconds interval_;
  const Report report_;
  std::mutex mutex_;  // guards stopping_ and current_, and serialises reports against stop()
  std::condition_variable wake_;
  bool stopping_ = false;
  Pop3Stat* current_ = nullptr;  // the check in progress
  std::thread worker_;
};

}  // namespace mirelo::client
