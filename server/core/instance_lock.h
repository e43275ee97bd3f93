// One running server per home folder: an exclusive lock on a file there. The lock ends with the
// process, however it ends.
#pragma once

#include <filesystem>

namespace mirelo::server {

class InstanceLock {
 public:
  // Takes the lock on DIR/mirelo-server.lock; owns() tells whether it was free.
  explicit InstanceLock(const std::filesystem::path& home);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool owns() const { return owns_; }

 private:
  int fd_ = -1;
  bool owns_ = false;
};

}  // namespace mirelo::server
