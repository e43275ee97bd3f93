// Shares a long pass over many receivers (a presence change written to thousands of sockets)
// between the calling thread and helper threads of its own, so that one change reaches everybody
// in a fraction of the time one thread needs for all those writes.
//
// The pass is cut in chunks taken in turn from a shared counter: a helper that gets little CPU
// takes few chunks, one that is busy with another pass takes none, and the caller does whatever
// is left. run() returns only when every chunk is done, so a caller's later sends to the same
// receivers still follow this one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelo::server {

class FanOut {
 public:
  // `helpers`: threads besides the callers (0: every pass runs on its caller alone). `name`: the
  // threads' name as the system's tools show it.
  explicit FanOut(unsigned helpers, const char* name = "mirelo-fanout");
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Calls `part(begin, end)` for consecutive ranges covering [0, count), `chunk` items at most
  // each, on this thread and on the helpers that are free. Passes shorter than two chunks, or
  // with no helper, run here alone. A share that throws ends only itself; the first exception
  // is rethrown here once every other share is done.
  void run(std::size_t count, std::size_t chunk, const std::function<void(std::size_t, std::size_t)>& part);

  // Ends the helpers (idempotent); passes after this run on their callers.
  void stop();

 private:
  struct Pass;
  void helperLoop();
  // Takes `pass` off the list when it is still first (done, or its caller finished it).
  void unlist(const std::shared_ptr<Pass>& pass);

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Pass>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mirelo::server
