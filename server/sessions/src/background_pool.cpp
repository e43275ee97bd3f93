#include "server/sessions/background_pool.h"

#include <algorithm>

namespace mirelo::server {

BackgroundPool::BackgroundPool(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) threads_.emplace_back([this] { io_.run(); });
}

void BackgroundPool::join() {
  work_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace mirelo::server
