#include "server/sessions/fan_out.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace mirelo::server {

struct FanOut::Pass {
  std::size_t count = 0, chunk = 1;
  const std::function<void(std::size_t, std::size_t)>* part = nullptr;  // the caller's, valid while open
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable idle;
  int inside = 0;       // helpers working on it now
  bool closed = false;  // the caller is done: helpers that come later leave it alone
  std::exception_ptr error;  // the first a helper's share threw, for the caller to rethrow

  void work() {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      (*part)(begin, std::min(count, begin + chunk));
    }
  }
};

namespace {

// A share that throws ends only itself: the others are still written. The first exception is kept.
template <class P>
void workThrough(P& pass, std::exception_ptr& error) {
  for (;;) {
    try {
      pass.work();
      return;
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
}

}  // namespace

FanOut::FanOut(unsigned helpers, const char* name) {
  for (unsigned i = 0; i < helpers; ++i)
    threads_.emplace_back([this, name] {
      if (name) ::pthread_setname_np(::pthread_self(), name);
      helperLoop();
    });
}

FanOut::~FanOut() { stop(); }

void FanOut::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void FanOut::helperLoop() {
  for (;;) {
    std::shared_ptr<Pass> pass;
    {
      std::unique_lock lock(m_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      pass = waiting_.front();
      // Every helper may join a pass: it stays listed until one finds it closed or used up.
      if (pass->next.load(std::memory_order_relaxed) >= pass->count) {
        waiting_.pop_front();
        continue;
      }
    }
    bool joined = false;
    {
      std::lock_guard lock(pass->m);
      joined = !pass->closed;
      if (joined) ++pass->inside;
    }
    if (!joined) {
      unlist(pass);
      continue;
    }
    std::exception_ptr error;
    workThrough(*pass, error);
    {
      std::lock_guard lock(pass->m);
      --pass->inside;
      if (error && !pass->error) pass->error = error;
    }
    pass->idle.notify_all();
    unlist(pass);
  }
}

void FanOut::unlist(const std::shared_ptr<Pass>& pass) {
  std::lock_guard lock(m_);
  if (!waiting_.empty() && waiting_.front() == pass) waiting_.pop_front();
}

void FanOut::run(std::size_t count, std::size_t chunk, const std::function<void(std::size_t, std::size_t)>& part) {
  chunk = std::max<std::size_t>(1, chunk);
  auto pass = std::make_shared<Pass>();
  pass->count = count;
  pass->chunk = chunk;
  pass->part = &part;
  bool shared = !threads_.empty() && count >= 2 * chunk;
  if (shared) {
    std::lock_guard lock(m_);
    shared = !stopping_;
    if (shared) waiting_.push_back(pass);
  }
  if (shared) wake_.notify_all();
  std::exception_ptr error;
  workThrough(*pass, error);
  if (!shared) {
    if (error) std::rethrow_exception(error);
    return;
  }
  // The helpers use `part`, which lives on this caller's stack: wait for them even when failing.
  std::unique_lock lock(pass->m);
  pass->closed = true;
  pass->idle.wait(lock, [&] { return pass->inside == 0; });
  if (!error) error = pass->error;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace mirelo::server
