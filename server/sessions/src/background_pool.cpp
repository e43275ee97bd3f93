#include "server/sessions/background_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mirelo::server {

BackgroundPool::BackgroundPool(unsigned count, const char* name, int lowerBy) {
  for (unsigned i = 0; i < std::max(1u, count); ++i)
    threads_.emplace_back([this, name, lowerBy] {
      if (name) ::pthread_setname_np(::pthread_self(), name);  // as top -H and ps show it
      if (lowerBy > 0) {
        // On Linux a thread's nice value is its own; raising it needs no privilege.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(19, now + lowerBy));
      }
      io_.run();
    });
}

void BackgroundPool::join() {
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace mirelo::server
