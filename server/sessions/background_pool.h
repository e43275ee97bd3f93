// Threads of their own for one kind of work (password checks), so that a storm of it never
// queues ahead of other work (storing, office requests) on a shared pool. (Running them at a
// lower priority was measured: it halves the logins' batching and costs more CPU than it saves.)
#pragma once

#include <asio.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace mirelo::server {

class BackgroundPool {
 public:
  explicit BackgroundPool(unsigned count);
  ~BackgroundPool() { join(); }
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  asio::io_context& context() { return io_; }
  // Lets the work in hand finish, then ends the threads (idempotent).
  void join();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace mirelo::server
