// Threads of their own for one kind of work (password checks), so that a storm of it never
// queues ahead of other work (storing, office requests) on a shared pool, optionally a little
// below the rest of the server in the scheduler's eyes.
#pragma once

#include <asio.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace mirelo::server {

class BackgroundPool {
 public:
  // `name`: the threads' name (at most 15 characters), as the system's tools show it. `lowerBy`:
  // how many nice levels below the process the threads run.
  BackgroundPool(unsigned count, const char* name = nullptr, int lowerBy = 0);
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
