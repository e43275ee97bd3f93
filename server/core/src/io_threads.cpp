#include "server/core/io_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace mirelo::server {

namespace {

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

IoThreads::IoThreads(asio::io_context& io, IoThreadsOptions opt)
    : io_(io), opt_(opt), tids_(std::max(1u, opt.most)), statFds_(tids_.size(), -1) {
  for (auto& t : tids_) t.store(0);
}

IoThreads::~IoThreads() {
  join();
  for (int fd : statFds_)
    if (fd >= 0) ::close(fd);
}

long long IoThreads::demandOf(std::size_t index) {
  const int tid = tids_[index].load();
  if (tid <= 0) return -2;  // not started yet
  // Kept open: one read a sample, not three calls.
  if (statFds_[index] < 0) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    statFds_[index] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (statFds_[index] < 0) return -1;
  }
  char buf[128];
  const ssize_t n = ::pread(statFds_[index], buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  unsigned long long cpu = 0, wait = 0;
  return std::sscanf(buf, "%llu %llu", &cpu, &wait) == 2 ? static_cast<long long>(cpu + wait) : -1;
}

void IoThreads::start() {
  if (first_.joinable()) return;
  first_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "mirelo-io");
    tids_[0].store(currentTid());
    ++running_;
    io_.run();
    --running_;
  });
  for (std::size_t i = 1; i < tids_.size(); ++i) standby_.emplace_back([this, i] { standby(i); });
  if (!standby_.empty())
    watcher_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "mirelo-io-watch");
      watch();
    });
}

void IoThreads::join() {
  {
    std::lock_guard l(m_);
    ending_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : standby_)
    if (t.joinable()) t.join();
  standby_.clear();
  if (first_.joinable()) first_.join();
}

void IoThreads::callIn() { setWanted(true); }

void IoThreads::setWanted(bool on) {
  {
    std::lock_guard l(m_);
    if (wanted_ == on) return;
    wanted_ = on;
    if (on) ++joins_;
  }
  cv_.notify_all();
}

void IoThreads::standby(std::size_t index) {
  ::pthread_setname_np(::pthread_self(), "mirelo-io+");
  tids_[index].store(currentTid());
  std::unique_lock l(m_);
  for (;;) {
    cv_.wait(l, [&] { return wanted_ || ending_; });
    if (ending_) return;
    l.unlock();
    ++running_;
    // In short turns, so that the thread leaves soon after it is no longer wanted; a turn ends
    // early when the context is stopped.
    for (;;) {
      io_.run_for(std::chrono::milliseconds(200));
      if (io_.stopped()) break;
      std::lock_guard check(m_);
      if (!wanted_ || ending_) break;
    }
    --running_;
    l.lock();
    if (io_.stopped()) {
      // Nothing more to run until the owner restarts the context; wait for the end.
      cv_.wait(l, [&] { return ending_; });
      return;
    }
  }
}

void IoThreads::watch() {
  std::vector<long long> last(tids_.size(), -1);
  auto lastAt = std::chrono::steady_clock::now();
  std::chrono::nanoseconds quietFor{0};
  // A handler posted every turn: still waiting at the next one means the work waits, whatever
  // the figures say (a first thread blocked in a call uses no CPU and waits for no core).
  auto probed = std::make_shared<std::atomic<bool>>(true);
  for (;;) {
    bool wanted;
    {
      std::unique_lock l(m_);
      if (cv_.wait_for(l, opt_.interval, [&] { return ending_; })) return;
      wanted = wanted_;
    }
    const auto now = std::chrono::steady_clock::now();
    const double span = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastAt).count());
    lastAt = now;
    double first = 0, all = 0;
    bool known = true;
    for (std::size_t i = 0; i < tids_.size(); ++i) {
      const long long d = demandOf(i);
      if (d == -2) continue;
      if (d < 0) {
        known = false;
        continue;
      }
      if (last[i] >= 0 && span > 0) {
        const double share = static_cast<double>(d - last[i]) / span;
        all += share;
        if (i == 0) first = share;
      }
      last[i] = d;
    }
    if (!known) {
      // Without the scheduler's figures there is nothing to judge by: every thread runs, as a
      // plain pool would.
      setWanted(true);
      continue;
    }
    const bool waiting = !probed->exchange(false);
    asio::post(io_, [probed] { probed->store(true); });
    if (!wanted) {
      quietFor = {};
      if (first > opt_.joinAbove || waiting) setWanted(true);
    } else if (all < opt_.leaveBelow && !waiting) {
      quietFor += std::chrono::nanoseconds(static_cast<long long>(span));
      if (quietFor >= opt_.leaveAfter) {
        quietFor = {};
        setWanted(false);
      }
    } else {
      quietFor = {};
    }
  }
}

}  // namespace mirelo::server
